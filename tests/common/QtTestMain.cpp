// Test main of the window folders: one application object for the whole
// program (the program's own, so escaped exceptions behave as they do in
// the window), offscreen unless the caller chose a platform, so no test
// needs a display, and SDL's silent audio driver, so no test needs a sound
// card. Settings and data folders go to a fresh temporary folder, so windows
// that save their settings never touch the user's, and the default model
// lookup to an empty folder of the program's own.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "qtlayer/CRNApplication.h"
#include "tests/common/Fixtures.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // Windows that preview play through SDL's silent driver.
  if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
    qputenv("SDL_AUDIODRIVER", "dummy");
  QTemporaryDir home;
  if (home.isValid()) {
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  }
  testing::InitGoogleTest(&argc, argv);
  crn::test::UseOwnDefaultModelFolder();
  crn::TCRNApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
