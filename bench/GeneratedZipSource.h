#pragma once
// A libzip source whose bytes are made as libzip reads them, so that a
// benchmark archive claiming or holding gigabytes needs no file of that
// size.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace crn::bench {

// AFill(AOffset, AOut, ALength) writes the ALength bytes at AOffset.
using GeneratedBytes = std::function<void(uint64_t AOffset, char* AOut, size_t ALength)>;

namespace detail {
struct GeneratedSource {
  uint64_t Size = 0;
  uint64_t Pos = 0;
  GeneratedBytes Fill;
};

inline zip_int64_t GeneratedSourceCallback(void* AState, void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) {
  auto* g = static_cast<GeneratedSource*>(AState);
  switch (ACommand) {
    case ZIP_SOURCE_OPEN:
      g->Pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t n = std::min<zip_uint64_t>(ALength, g->Size - g->Pos);
      g->Fill(g->Pos, static_cast<char*>(AData), static_cast<size_t>(n));
      g->Pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(AData);
      zip_stat_init(st);
      st->size = g->Size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_FREE:
      delete g;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}
}  // namespace detail

// A source of ASize bytes for AArchive; libzip frees it with the archive.
inline zip_source_t* GeneratedZipSource(zip_t* AArchive, uint64_t ASize, GeneratedBytes AFill) {
  return zip_source_function(AArchive, detail::GeneratedSourceCallback,
                             new detail::GeneratedSource{ASize, 0, std::move(AFill)});
}

}  // namespace crn::bench
