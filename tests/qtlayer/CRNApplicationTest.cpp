/*
 * Checks that an exception thrown out of a Qt event handler ends as an error message while the
 * event loop goes on delivering, and how that message's text is made. The test prompts are put in
 * scope before anything throws, so the messages are collected in a list for the assertions to
 * read.
 */
#include "qtlayer/CRNApplication.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <stdexcept>

#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNTestPrompts.h"

namespace crn {
namespace {

TEST(CRNApplication, AnExceptionFromASlotIsShownAndTheProgramGoesOn) {
  TCRNTestPrompts prompts;
  TCRNPromptsScope scope(prompts);
  QPushButton button("Go");
  button.show();
  int clicks = 0;
  QObject::connect(&button, &QPushButton::clicked, [&] {
    // Counted before the throw, so delivery of the click is checked apart from the display of its
    // message.
    ++clicks;
    throw std::runtime_error("Could not open project \"a.crnproj\": Invalid project JSON.");
  });
  QTest::mouseClick(&button, Qt::LeftButton);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicks, 2);  // still alive and still delivering
  // One message for each click: the second, with the same text, is not merged into the first.
  ASSERT_EQ(prompts.Messages().size(), 2);
  EXPECT_EQ(prompts.Messages()[0], QString("Could not open project \"a.crnproj\": Invalid project JSON."));
  EXPECT_EQ(prompts.LastMessage()->Kind, TCRNMessageKind::Error);

  // A timer's handler and a non-standard exception alike.
  bool fired = false;
  QTimer::singleShot(0, [&] {
    fired = true;
    // An int has no what() to show, so the text falls back to the one an empty message gives.
    throw 7;
  });
  QTRY_VERIFY_WITH_TIMEOUT(fired, 10000);
  ASSERT_TRUE(fired);  // QTest's wait returns quietly on a timeout under GoogleTest
  EXPECT_EQ(prompts.Messages().back(), QString("Unknown error."));
}

TEST(CRNApplication, ExceptionTextEndsWithAFullStop) {
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {{"Disk full", "Disk full."},
               {"Done.", "Done."},
               {"Really!", "Really!"},  // punctuation before "." keeps its end
               {"Value 7", "Value 7."},
               {"", "Unknown error."}};
  for (const Case& c : cases) {
    const std::runtime_error error(c.message);
    EXPECT_EQ(TCRNApplication::ExceptionText(&error), QString(c.shown)) << c.message;
  }
}

}  // namespace
}  // namespace crn
