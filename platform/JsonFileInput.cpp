#include "platform/JsonFileInput.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/JsonEventScanner.h"

namespace crn::json {

TJsonFileInput::TJsonFileInput(BoundedFileReader& AReader, size_t ABlockBytes)
    : FFile(std::make_unique<FileByteSource>(AReader)), FReader(*FFile), FBlock(std::max<size_t>(ABlockBytes, 1)) {
  Start();
}

TJsonFileInput::TJsonFileInput(ByteSource& ASource, size_t ABlockBytes)
    : FReader(ASource), FBlock(std::max<size_t>(ABlockBytes, 1)) {
  Start();
}

TJsonFileInput::~TJsonFileInput() = default;

void TJsonFileInput::Start() {
  // No more than the file holds: most files read here are small, and a
  // block of a quarter mebibyte for each would cost more than the parse.
  Allocate(static_cast<size_t>(std::min<uint64_t>(FBlock, FReader.Size())));
  FBegin = FEnd = FBase;
  // Enough bytes to see a byte-order mark whole.
  while (FEnd - FBase < 3 && More(FBase)) {
  }
  FBegin = FBase;
  if (std::string_view(FBase, static_cast<size_t>(FEnd - FBase)).substr(0, 3) == kUtf8Bom) FBegin += 3;
}

char* TJsonFileInput::More(char* AKeepFrom) {
  if (FEof) return nullptr;
  if (FDone == FReader.Size()) {
    // Every byte the file held when it was opened is in.
    char more = 0;
    FGrew = FReader.Read(&more, 1) > 0;
    FEof = true;
    return nullptr;
  }
  const size_t kept = static_cast<size_t>(FEnd - AKeepFrom);
  const auto want = static_cast<size_t>(std::min<uint64_t>(FBlock, FReader.Size() - FDone));
  if (kept + want > FCapacity) {
    const std::unique_ptr<char[]> old = std::move(FBuffer);
    Allocate(std::max(FCapacity * 2, kept + want));
    std::memcpy(FBase, AKeepFrom, kept);
  } else if (AKeepFrom != FBase) {
    std::memmove(FBase, AKeepFrom, kept);
  }
  FEnd = FBase + kept;
  size_t got = 0;
  while (got < want) {
    const size_t n = FReader.Read(FEnd + got, want - got);
    if (n == 0) {
      FEof = true;  // cut short while it was read
      break;
    }
    got += n;
  }
  FDone += got;
  FEnd += got;
  std::memset(FEnd, 0, 1 + kJsonScanPadding);  // the end mark, and padding that holds no stale bytes
  return FBase;
}

void TJsonFileInput::Allocate(size_t ACapacity) {
  // The text, its end mark and the scanner's padding.
  // Only what follows the text needs clearing, and More clears it.
  FBuffer.reset(new char[ACapacity + 1 + kJsonScanPadding]);
  FBase = FBuffer.get();
  std::memset(FBase, 0, 1 + kJsonScanPadding);
  FCapacity = ACapacity;
}

}  // namespace crn::json
