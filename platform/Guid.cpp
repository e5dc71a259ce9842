/*
 * Draws 128 random bits from one shared engine, fixes the version and variant bits, and formats
 * them as braced text.
 */
#include "platform/Guid.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <random>

namespace crn {

std::string NewGuidText() {
  static std::mutex lock;
  static std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  uint64_t hi, lo;
  {
    // Each draw changes the shared engine, so both need the lock; formatting uses only locals.
    std::lock_guard<std::mutex> guard(lock);
    hi = engine();
    lo = engine();
  }
  hi = (hi & ~0xF000ull) | 0x4000ull;                          // version 4
  // A top byte of 0xFF becomes 0xBF: the fourth group starts with 8, 9, A or B.
  lo = (lo & ~(0xC0ull << 56)) | (0x80ull << 56);              // RFC 4122 variant
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", static_cast<uint32_t>(hi >> 32),
                     static_cast<uint32_t>((hi >> 16) & 0xFFFF), static_cast<uint32_t>(hi & 0xFFFF),
                     static_cast<uint32_t>(lo >> 48), lo & 0xFFFFFFFFFFFFull);
}

}  // namespace crn
