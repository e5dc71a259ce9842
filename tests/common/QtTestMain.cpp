// Test main of the window folders: one application object for the whole
// program (the program's own, so escaped exceptions behave as they do in
// the window), offscreen unless the caller chose a platform, so no test
// needs a display.
#include <gtest/gtest.h>

#include "review/CRNApplication.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  crn::TCRNApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
