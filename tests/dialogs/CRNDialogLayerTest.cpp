// The dialog layer: scripted answers in order, Cancel when unscripted, and
// the values each dialog was shown.
#include <gtest/gtest.h>

#include <QWidget>
#include <string>

#include "dialogs/CRNDialogLayer.h"

namespace crn {
namespace {

// Replaces real dialogs with scripted answers and checks both what the caller gets back and what
// the layer recorded. Each test builds a TCRNScriptedDialogs and puts a TCRNDialogsScope over it,
// after which Dialogs() returns that scripted layer until the scope ends. Show then takes the next
// queued answer for the given dialog type, and Run of the two dialog types fails the test if it is
// ever reached.
struct TNameValue {
  std::string Name;
  int Count = 0;
};

// A dialog that must never run in these tests.
struct TNameDialog {
  using Value = TNameValue;
  static std::optional<Value> Run(QWidget*, const Value&) {
    ADD_FAILURE() << "the real form was shown";
    return std::nullopt;
  }
};

struct TOtherDialog {
  using Value = int;
  static std::optional<Value> Run(QWidget*, const Value&) {
    ADD_FAILURE() << "the real form was shown";
    return std::nullopt;
  }
};

TEST(DialogLayer, ScriptedAnswersComeInOrderAndUnscriptedCallsAreCancelled) {
  TCRNScriptedDialogs scripted;
  TCRNDialogsScope scope(scripted);
  scripted.Answer<TNameDialog>([](const TNameValue& v) {
    TNameValue out = v;
    out.Count = v.Count + 1;
    return std::optional<TNameValue>(out);
  });
  scripted.AnswerCancel<TNameDialog>();
  // An OK answer returns the value the dialog was shown, so the 7 passed in below comes back as 7.
  scripted.AnswerOk<TOtherDialog>();

  auto first = Dialogs().Show<TNameDialog>(nullptr, TNameValue{"a", 1});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name, "a");
  EXPECT_EQ(first->Count, 2);
  EXPECT_FALSE(Dialogs().Show<TNameDialog>(nullptr, TNameValue{"b", 5}).has_value());
  // Only two answers were queued for this dialog, so the third call finds none and returns empty.
  // It still counts in Calls and Shown.
  EXPECT_FALSE(Dialogs().Show<TNameDialog>(nullptr, TNameValue{"c", 9}).has_value());
  EXPECT_EQ(Dialogs().Show<TOtherDialog>(nullptr, 7), std::optional<int>(7));

  EXPECT_EQ(scripted.Calls<TNameDialog>(), 3);
  EXPECT_EQ(scripted.Calls<TOtherDialog>(), 1);
  auto shown = scripted.Shown<TNameDialog>();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].Name, "b");
  EXPECT_EQ(shown[2].Count, 9);
}

TEST(DialogLayer, ScopeRestoresThePreviousLayer) {
  TCRNDialogs* program = &Dialogs();
  {
    TCRNScriptedDialogs outer;
    TCRNDialogsScope a(outer);
    {
      TCRNScriptedDialogs inner;
      TCRNDialogsScope b(inner);
      EXPECT_EQ(&Dialogs(), &inner);
    }
    EXPECT_EQ(&Dialogs(), &outer);
  }
  EXPECT_EQ(&Dialogs(), program);
}

}  // namespace
}  // namespace crn
