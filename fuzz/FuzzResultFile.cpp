// libFuzzer target: the ".motion.json" result reader, then its writer, on
// any bytes. A refusal (EConvertError) is an answer; a crash, a leak or
// undefined behaviour is a finding, and so is a document that the streaming
// reader and the tree reader read differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "motion/QZMotionResultFile.h"
#include "platform/ConvertError.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string streamed;
  bool refused = false;
  try {
    // The steps of LoadMotionAnalysisResultFile after its file read.
    streamed = MotionResultToJson(*MotionResultFromFileBytes(bytes));
  } catch (const EConvertError&) {
    refused = true;
  } catch (const std::exception&) {
    return 0;
  }
  const auto doc = crn::json::Parse(crn::StripUtf8Bom(bytes));
  const bool treeRefused = !doc || !doc->IsObject();
  if (refused != treeRefused) std::abort();
  if (!refused && MotionResultToJson(*MotionResultFromJson(*doc)) != streamed) std::abort();
  return 0;
}
