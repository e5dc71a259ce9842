#pragma once
// What a file is, by its bytes rather than its name or time: its size and a
// SHA-256 of a few sampled blocks. A file touched, copied with new times or
// moved keeps its identity; one rewritten, truncated or re-muxed does not.
// Reading it costs at most a few reads of one block, whatever the size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct TCRNFileIdentity {
  int64_t size = 0;
  std::string sampleHash;  // lower-case hex SHA-256 of the sampled blocks; empty: not taken

  bool Known() const { return !sampleHash.empty(); }
  bool operator==(const TCRNFileIdentity& AOther) const {
    return size == AOther.size && sampleHash == AOther.sampleHash;
  }
  bool operator!=(const TCRNFileIdentity& AOther) const { return !(*this == AOther); }
};

enum class TCRNIdentityRead {
  Ok,
  Missing,     // no such file, or not a regular file
  Changing,    // its size, time or inode moved while it was read: still being written
  Unreadable,  // there, but opening or reading it failed
};

struct TCRNIdentityResult {
  TCRNIdentityRead state = TCRNIdentityRead::Missing;
  TCRNFileIdentity identity;  // set only when state is Ok
  std::string error;          // why, when state is Unreadable
  int reads = 0;              // block reads made (the cost, for measurements)
};

// The block size and how many are sampled: the first, middle and last block
// of a file, or the whole file when it is no longer than the blocks together.
inline constexpr int64_t kIdentityBlockBytes = 1 << 20;
inline constexpr int kIdentityBlocks = 3;

TCRNIdentityResult ReadFileIdentity(const std::filesystem::path& file);

// The same, calling AAfterRead after each block read (tests change the file
// there to stand for a writer that appends while the identity is read).
using TCRNIdentityReadHook = std::function<void(int ABlockIndex)>;
TCRNIdentityResult ReadFileIdentity(const std::filesystem::path& file, const TCRNIdentityReadHook& AAfterRead);

// "Ok", "Missing", "Changing", "Unreadable".
const char* IdentityReadText(TCRNIdentityRead AState);
