/*
 * Derives a file's identity from its size and a SHA-256 over sampled blocks, and gives it out only
 * when the file held still meanwhile. The reader opens the file once, records its state, hashes
 * the blocks through that descriptor, then compares the state again and checks that the path still
 * leads to the same inode. A mismatch ends as Changing and a failed system or digest call as
 * Unreadable, both without an identity.
 */
#include "project/CRNFileIdentity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/FileDescriptor.h"

namespace fs = std::filesystem;

namespace {

// Modification times are compared down to the nanosecond, so a rewrite of equal length within the
// same second still counts as a change where the file system records such times.
bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The high four bits come first, so byte 0xa7 becomes "a7" and a 32-byte digest gives 64
// characters.
std::string Hex(const unsigned char* ADigest, unsigned ALength) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(ALength * 2);
  for (unsigned i = 0; i < ALength; ++i) {
    out += digits[ADigest[i] >> 4];
    out += digits[ADigest[i] & 15];
  }
  return out;
}

TCRNIdentityResult Unreadable(std::string AWhy, int AReads) {
  TCRNIdentityResult result;
  result.state = TCRNIdentityRead::Unreadable;
  result.error = std::move(AWhy);
  result.reads = AReads;
  return result;
}

}  // namespace

const char* IdentityReadText(TCRNIdentityRead AState) {
  switch (AState) {
    case TCRNIdentityRead::Ok: return "Ok";
    case TCRNIdentityRead::Missing: return "Missing";
    case TCRNIdentityRead::Changing: return "Changing";
    case TCRNIdentityRead::Unreadable: return "Unreadable";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Unreadable";
}

TCRNIdentityResult ReadFileIdentity(const fs::path& file) { return ReadFileIdentity(file, {}); }

TCRNIdentityResult ReadFileIdentity(const fs::path& file, const TCRNIdentityReadHook& AAfterRead) {
  TCRNIdentityResult result;
  crn::FileDescriptor fd(crn::OpenRegularFileForReading(file));
  if (fd.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EINVAL || errno == ELOOP) return result;  // Missing
    return Unreadable(std::strerror(errno), 0);
  }
  struct stat before {};
  if (::fstat(fd.Get(), &before) != 0) return Unreadable(std::strerror(errno), 0);
  const int64_t size = before.st_size;

  // Offsets of the sampled blocks: the whole file when it is small, else its
  // first, middle and last block.
  std::vector<std::pair<int64_t, int64_t>> blocks;  // offset, length
  if (size <= kIdentityBlockBytes * kIdentityBlocks) {
    // With 1 MiB blocks, 2.5 MiB gives lengths of 1, 1 and 0.5 MiB. An empty file gives no block,
    // and its hash is that of no input, so it still counts as known.
    for (int64_t at = 0; at < size; at += kIdentityBlockBytes)
      blocks.emplace_back(at, std::min(kIdentityBlockBytes, size - at));
  } else {
    blocks.emplace_back(0, kIdentityBlockBytes);
    // Centred on the middle: a 10 MiB file is sampled at 0, 4.5 and 9 MiB. Above three blocks'
    // length the samples cannot overlap.
    blocks.emplace_back(size / 2 - kIdentityBlockBytes / 2, kIdentityBlockBytes);
    blocks.emplace_back(size - kIdentityBlockBytes, kIdentityBlockBytes);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Unreadable("SHA-256 failed", 0);
  // Holds the longest block; the lower bound of 1 keeps the buffer non-empty for an empty file.
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min(kIdentityBlockBytes, std::max<int64_t>(size, 1))));
  int reads = 0;
  bool shortRead = false;
  for (size_t index = 0; index < blocks.size(); ++index) {
    auto [offset, length] = blocks[index];
    int64_t got = 0;
    // One read in all but odd cases; a short read is finished, an end of file
    // early means the file shrank under us.
    while (got < length) {
      ssize_t n = ::pread(fd.Get(), buffer.data() + got, static_cast<size_t>(length - got), offset + got);
      ++reads;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Unreadable(std::strerror(errno), reads);
      if (n == 0) {
        shortRead = true;
        break;
      }
      got += n;
    }
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1)
      return Unreadable("SHA-256 failed", reads);
    // Runs before the closing state check, so a change made by the hook is still noticed.
    if (AAfterRead) AAfterRead(static_cast<int>(index));
    if (shortRead) break;
  }
  result.reads = reads;

  // Changed while read: the descriptor's file moved on, or the name now
  // names another file (a writer that replaces it by renaming).
  struct stat after {}, named {};
  if (::fstat(fd.Get(), &after) != 0) return Unreadable(std::strerror(errno), reads);
  // A failing stat counts as moved too: a file deleted during the read is Changing, not Missing.
  const bool nameMoved = ::stat(file.c_str(), &named) != 0 || named.st_dev != before.st_dev ||
                         named.st_ino != before.st_ino;
  if (shortRead || nameMoved || !SameState(before, after)) {
    result.state = TCRNIdentityRead::Changing;
    return result;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1) return Unreadable("SHA-256 failed", reads);
  result.state = TCRNIdentityRead::Ok;
  result.identity.size = size;
  result.identity.sampleHash = Hex(digest, digestLength);
  return result;
}
