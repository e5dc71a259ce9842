/*
 * Keeps two counters per kind of object: one rises and falls with creation and release, the other
 * only rises. The kind's enum value is the array index, so kGraphicsObjectKinds must cover each
 * enumerator.
 */
#include "platform/GraphicsObjects.h"

#include <atomic>

namespace crn {
namespace {

std::atomic<int64_t> gLive[kGraphicsObjectKinds];
std::atomic<int64_t> gMade[kGraphicsObjectKinds];

std::atomic<int64_t>& Counter(TGraphicsObjectKind kind) { return gLive[static_cast<int32_t>(kind)]; }
std::atomic<int64_t>& MadeCounter(TGraphicsObjectKind kind) { return gMade[static_cast<int32_t>(kind)]; }

}  // namespace

void GraphicsObjectCreated(TGraphicsObjectKind kind) {
  // Relaxed order is enough, as the counts publish no other data.
  Counter(kind).fetch_add(1, std::memory_order_relaxed);
  MadeCounter(kind).fetch_add(1, std::memory_order_relaxed);
}

void GraphicsObjectReleased(TGraphicsObjectKind kind) { Counter(kind).fetch_sub(1, std::memory_order_relaxed); }

int64_t LiveGraphicsObjects(TGraphicsObjectKind kind) { return Counter(kind).load(std::memory_order_relaxed); }

int64_t GraphicsObjectsMade(TGraphicsObjectKind kind) { return MadeCounter(kind).load(std::memory_order_relaxed); }

int64_t LiveGraphicsObjects() {
  int64_t total = 0;
  // The kinds are read one after another, so with other threads active the total is not a snapshot
  // of a single moment.
  for (const auto& live : gLive) total += live.load(std::memory_order_relaxed);
  return total;
}

}  // namespace crn
