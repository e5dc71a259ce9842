#pragma once
// How a result tells that it changed. Whatever is worked out of a result
// (the review's facts) keeps the result's serial and revision, and is still
// valid exactly while both are the same.
//
// Events and recognised frames are reached through std::unique_ptr, which
// hands out a changeable object even from a const result, so the result
// alone cannot see an edit of a middle event. Each event and frame therefore
// carries a link to a count the result shares with them: every call of one
// of their non-const accessors raises it. An event or frame is tied to its
// result by TQZMotionAnalysisResult::TieParts; until then (while a reader or
// the recognition pass builds it) the link is empty and costs one test.
// Read through const references, so that a read never counts as a change.
#include <atomic>
#include <cstdint>
#include <memory>

class TQZRevisionLink {
 public:
  using TCount = std::atomic<uint64_t>;

  TQZRevisionLink() = default;
  // A copy belongs to no result yet: the link is never copied. Assigning
  // to an object changes it, in the result it stays in.
  TQZRevisionLink(const TQZRevisionLink&) noexcept {}
  TQZRevisionLink& operator=(const TQZRevisionLink&) noexcept {
    Bump();
    return *this;
  }

  void Bump() const {
    if (FCount) FCount->fetch_add(1, std::memory_order_relaxed);
  }
  // Tying is bookkeeping, not a change: it may run on a const result.
  void TieTo(const std::shared_ptr<TCount>& ACount) const {
    if (FCount != ACount) FCount = ACount;
  }

 private:
  mutable std::shared_ptr<TCount> FCount;
};
