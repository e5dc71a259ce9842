#pragma once
// A file, or any stream of bytes of a known size (an archive entry as it is
// inflated), as input to the JSON event scanner
// (platform/JsonEventScanner.h), read a block at a time into one buffer that
// serves every block.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/TextFiles.h"

namespace crn::json {

// The size of the blocks a document is read in.
inline constexpr size_t kJsonFileBlockBytes = size_t{256} << 10;

// Strings are decoded and numbers taken where they lie, and the token that
// a block's end cuts is moved to the buffer's front before the next block is
// read behind it: the file never sits in memory whole, and after the first
// block every read lands in memory that is already there (a first touch of
// a page costs far more than a read into one). The buffer grows only for a
// token longer than a block. Blocks end at multiples of ABlockBytes in the
// file; a leading UTF-8 byte-order mark is skipped.
// Bytes of a size known before they are read.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Up to ASize bytes; 0 at the end.
  virtual size_t Read(char* AOut, size_t ASize) = 0;
};

// A file read through a BoundedFileReader, as such bytes.
class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(BoundedFileReader& AReader) : FReader(AReader) {}
  uint64_t Size() const override { return FReader.Size(); }
  size_t Read(char* AOut, size_t ASize) override { return FReader.Read(AOut, ASize); }

 private:
  BoundedFileReader& FReader;
};

class TJsonFileInput {
 public:
  TJsonFileInput(BoundedFileReader& AReader, size_t ABlockBytes = kJsonFileBlockBytes);
  TJsonFileInput(ByteSource& ASource, size_t ABlockBytes = kJsonFileBlockBytes);
  ~TJsonFileInput();

  char* Begin() const { return FBegin; }
  char* End() const { return FEnd; }
  char* More(char* AKeepFrom);

  // Whether the file held more than it did when it was opened (it is still
  // being written): the scan saw its end early, so what it read is no
  // document.
  bool Grew() const { return FGrew; }

 private:
  void Start();
  void Allocate(size_t ACapacity);

  std::unique_ptr<ByteSource> FFile;  // over a BoundedFileReader
  ByteSource& FReader;
  const size_t FBlock;
  std::unique_ptr<char[]> FBuffer;
  size_t FCapacity = 0;
  char* FBase = nullptr;
  char* FBegin = nullptr;
  char* FEnd = nullptr;
  uint64_t FDone = 0;
  bool FEof = false;
  bool FGrew = false;
};

}  // namespace crn::json
