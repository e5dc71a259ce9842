// libFuzzer target: the ".motion.json" result reader, then its writer, on
// any bytes. A refusal (EConvertError) is an answer; a crash, a leak or
// undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "motion/QZMotionResultFile.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // The steps of LoadMotionAnalysisResultFile after its file read.
    const auto doc = crn::json::Parse(crn::StripUtf8Bom(bytes));
    if (!doc || !doc->IsObject()) return 0;
    const auto result = MotionResultFromJson(*doc);
    (void)MotionResultToJson(*result);
  } catch (const std::exception&) {
  }
  return 0;
}
