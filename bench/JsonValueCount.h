#pragma once
// One plain JSON parse of a file, the limit the result loads and reads are
// measured against: RapidJSON's SAX reader over a 64 KiB FileReadStream,
// counting the values and building nothing.
//
// It is compiled once, in a library of its own that every benchmark links:
// written inline here, each program's compiler inlined RapidJSON's stream
// differently, and the same pass over the same file ran at 218 MB/s in one
// benchmark and 300 MB/s in another, which moved every share of it.
#include <cstdint>
#include <filesystem>

namespace crn::bench {

// How many values the file holds; throws when it cannot be read or is not JSON.
uint64_t CountJsonValues(const std::filesystem::path& AFile);

}  // namespace crn::bench
