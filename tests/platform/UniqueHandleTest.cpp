#include "platform/UniqueHandle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Handle {
  int Id = 0;
};
std::vector<int> released;

// The two shapes C libraries release with: the handle, or its address
// (cleared afterwards).
void ReleaseHandle(Handle* h) {
  released.push_back(h->Id);
  delete h;
}
void ReleaseByAddress(Handle** h) {
  released.push_back(-(*h)->Id);
  delete *h;
  *h = nullptr;
}

TEST(UniqueHandle, ReleasesOnceThroughEitherShapeAndNeverAnEmptyHandle) {
  released.clear();
  {
    crn::UniqueHandle<Handle, ReleaseHandle> byValue(new Handle{1});
    crn::UniqueHandle<Handle, ReleaseByAddress> byAddress(new Handle{2});
    crn::UniqueHandle<Handle, ReleaseHandle> empty;
    crn::UniqueHandle<Handle, ReleaseHandle> moved(new Handle{3});
    auto target = std::move(moved);
    byValue.reset(new Handle{4});
    EXPECT_EQ(released, std::vector<int>{1});
  }
  // Destroyed in reverse order of declaration.
  EXPECT_EQ(released, (std::vector<int>{1, 3, -2, 4}));
}

// A library that hands its functions out in a table, and a function that
// hands a handle out through an out-parameter.
struct Functions {
  void (*Release)(Handle*);
};
int Create(int id, Handle** out) {
  *out = new Handle{id};
  return 0;
}

TEST(UniqueHandle, TableOwnerReleasesThroughItsTableAndFillsFromAnOutParameter) {
  released.clear();
  const Functions table{ReleaseHandle};
  {
    using Owner = crn::UniqueTableHandle<Handle, &Functions::Release>;
    Owner owner(nullptr, {&table});
    EXPECT_EQ(Create(5, crn::HandleOut(owner)), 0);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->Id, 5);
    Create(6, crn::HandleOut(owner));
    EXPECT_EQ(released, std::vector<int>{5}) << "the handle held before is released";
  }
  EXPECT_EQ(released, (std::vector<int>{5, 6}));
}

}  // namespace
