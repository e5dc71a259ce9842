// libFuzzer target: the project index reader (index.json) and its writer
// on any bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "project/CRNProjectModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // The steps of TCRNProject::LoadFromFile between its file read and its
    // folder work.
    TCRNProject project;
    if (!project.LoadFromIndexText(bytes)) return 0;
    (void)project.ToJsonText();
  } catch (const std::exception&) {
  }
  return 0;
}
