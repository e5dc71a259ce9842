// Test main of the folders without a window: Google Test's, with the
// default model lookup pointed at an empty folder of the program's own.
#include <gtest/gtest.h>

#include "tests/common/Fixtures.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  crn::test::UseOwnDefaultModelFolder();
  return RUN_ALL_TESTS();
}
