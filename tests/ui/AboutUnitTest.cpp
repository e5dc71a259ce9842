/*
 * Checks which links are opened or refused, how version texts are read and written, and how the
 * About window shows and uses both. A fixture swaps the message prompts and the link opener for
 * recorders, so a test reads back what was opened or shown without starting a browser. The
 * window's tests share that fixture, since a click on its links ends in the same opener. Where a
 * real modal window is shown, a zero timer is queued first, because the showing call returns only
 * once the window has closed.
 */
#include "ui/AboutUnit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "resources/CRNStyles.h"
#include "qtlayer/CRNTestPrompts.h"

namespace crn {
namespace {

class OpenExternalLinkTest : public testing::Test {
 protected:
  TCRNTestPrompts FPrompts;
  // Declared after FPrompts, from which it is built: members are destroyed in reverse order, so
  // the scope ends while the prompts still exist.
  TCRNPromptsScope FPromptsScope{FPrompts};
  std::vector<QUrl> FOpened;
  bool FDesktopOpens = true;  // false: no browser or mail program
  // FDesktopOpens is read at each call, so a test can change the answer after construction. The
  // address is recorded before answering, so a failed opening still counts as one attempt in
  // FOpened.
  TExternalLinkOpenerScope FOpenerScope{[this](const QUrl& AUrl) {
    FOpened.push_back(AUrl);
    return FDesktopOpens;
  }};
};

// The upper-case and mixed-case entries show that letter case does not matter. The entry with a
// single slash has the right scheme but no host, and is refused like a wrong scheme.
TEST_F(OpenExternalLinkTest, OnlyHttpsAndTheSupportAddressOpen) {
  const QString support = SupportMailLink();
  struct Case {
    QString url;
    bool opens;
    const char* message;  // shown instead, when not opened
  } cases[] = {
      {"https://www.corvanel.com/help/", true, nullptr},
      {"HTTPS://WWW.CORVANEL.COM/", true, nullptr},
      {"HtTpS://example.org/x", true, nullptr},
      {support, true, nullptr},
      {support.toUpper(), true, nullptr},
      {"http://www.corvanel.com/", false, "The configured link must use HTTPS or the support email address."},
      {"file:///etc/passwd", false, "The configured link must use HTTPS or the support email address."},
      {"mailto:someone@else.com", false, "The configured link must use HTTPS or the support email address."},
      {"https:/broken", false, "The configured link must use HTTPS or the support email address."},
      {"", false, "This link is not available in this build yet."},
  };
  for (const Case& c : cases) {
    // Both recorders outlive a case; left filled, the counts below would add up over the table.
    FOpened.clear();
    FPrompts.Clear();
    OpenExternalLink(nullptr, c.url);
    EXPECT_EQ(FOpened.size(), c.opens ? 1u : 0u) << c.url.toStdString();
    if (c.opens) {
      EXPECT_TRUE(FPrompts.Messages().isEmpty());
    } else {
      // Must stop here on failure, as the next lines index the first message.
      ASSERT_EQ(FPrompts.Messages().size(), 1) << c.url.toStdString();
      EXPECT_EQ(FPrompts.Messages()[0], QString(c.message));
      // An empty address is merely not configured, so it gets the milder kind; an address that
      // breaks the rule gets a warning.
      EXPECT_EQ(FPrompts.LastMessage()->Kind,
                c.url.isEmpty() ? TCRNMessageKind::Information : TCRNMessageKind::Warning);
    }
  }
}

// Help, Website and Support on a desktop without a browser or mail program:
// the user sees the address in a box the text can be copied from.
TEST_F(OpenExternalLinkTest, WithoutABrowserTheAddressIsShownToCopy) {
  FDesktopOpens = false;
  const struct {
    QString url;
    QString shown;
  } cases[] = {
      {ProductHelpUrl(), ProductHelpUrl()},
      {ProductWebsiteUrl(), ProductWebsiteUrl()},
      {SupportMailLink(), SupportMailAddress()},
  };
  for (const auto& c : cases) {
    FOpened.clear();
    FPrompts.Clear();
    OpenExternalLink(nullptr, c.url);
    // One attempt must be made even though it fails: the message follows a refused opening and
    // does not replace it.
    ASSERT_EQ(FOpened.size(), 1u);
    ASSERT_EQ(FPrompts.Messages().size(), 1) << c.url.toStdString();
    EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Information);
    // The address must come last, after a blank line. For support it is the bare mail address,
    // without the scheme that the opened link carries.
    const QString text = FPrompts.Messages()[0];
    EXPECT_TRUE(text.endsWith("\n\n" + c.shown)) << text.toStdString();
    EXPECT_FALSE(text.contains("mailto:")) << text.toStdString();
  }
  // The real box lets the user select and copy the address.
  Qt::TextInteractionFlags flags;
  QString shown;
  // Runs inside the event loop of ShowMessage below, while the box is open. The values are copied
  // out there, and the click on OK ends the loop; without it the call would not return.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    flags = box->textInteractionFlags();
    shown = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  // Uses the Qt prompts directly, since the recorder installed by the fixture would show no box.
  TCRNQtPrompts().ShowMessage(nullptr, TCRNMessageKind::Information, LinkNotOpenedText(ProductHelpUrl()));
  EXPECT_TRUE(flags.testFlag(Qt::TextSelectableByMouse));
  EXPECT_TRUE(flags.testFlag(Qt::TextSelectableByKeyboard));
  EXPECT_TRUE(shown.contains(ProductHelpUrl()));
}

TEST(ApplicationVersion, FullAndShortTexts) {
  TVersionNumbers v;
  ASSERT_TRUE(ParseVersionNumbers("2.5.1.40", v));
  EXPECT_EQ(FormatVersion(v, false), QString("2.5.1"));
  EXPECT_EQ(FormatVersion(v, true), QString("2.5.1.40"));
  ASSERT_TRUE(ParseVersionNumbers("3.1.4", v));
  // A missing fourth number reads as 0, so the full text always has four.
  EXPECT_EQ(FormatVersion(v, true), QString("3.1.4.0"));
  for (const char* bad : {"", "1.2", "1.x.3", "1.2.3.4.5", "70000.0.0", "-1.0.0", "+1.0.0"}) {
    // Filled with nines to show a partial write: had "1.2" stored its first number before failing,
    // Major would be 1.
    TVersionNumbers kept{9, 9, 9, 9};
    EXPECT_FALSE(ParseVersionNumbers(bad, kept)) << bad;
    EXPECT_EQ(kept.Major, 9);
  }
  // The program's own version comes from the build and stays the same.
  EXPECT_EQ(GetApplicationVersion(true), QString("1.0.0.0"));
  EXPECT_EQ(GetApplicationVersion(false), QString("1.0.0"));
  EXPECT_EQ(ProductHelpUrl(), ProductWebsiteUrl() + "help/");
}

class AboutForm : public OpenExternalLinkTest {
 protected:
  // The style belongs to the whole application, so a dark one left behind would reach later tests.
  // TearDown also runs after a failed assertion.
  void TearDown() override { ApplyApplicationStyle(kLightStyleName); }
};

TEST_F(AboutForm, ShowsTheProgramAndLeadsToItsLinks) {
  TAboutForm form(nullptr);
  EXPECT_EQ(form.windowTitle(), QString("About Corvanel"));
  EXPECT_EQ(form.findChild<QLabel*>("LabelApplicationName")->text(), QString("Corvanel"));
  EXPECT_EQ(form.findChild<QLabel*>("LabelVersion")->text(), QString("Version 1.0.0.0"));
  EXPECT_EQ(form.findChild<QLabel*>("LabelDescription")->text(),
            QString("Motion analysis and AI-assisted video event review."));
  EXPECT_TRUE(form.findChild<QLabel*>("LinkSupport")->text().contains(SupportMailAddress()));
  EXPECT_EQ(form.size(), QSize(680, 396));

  struct Case {
    const char* label;
    QString url;
  } cases[] = {{"LinkWebsite", ProductWebsiteUrl()}, {"LinkSupport", SupportMailLink()}, {"LinkMaker", MakerWebsiteUrl()}};
  for (const Case& c : cases) {
    FOpened.clear();
    QLabel* link = form.findChild<QLabel*>(c.label);
    ASSERT_NE(link, nullptr) << c.label;
    // Emits the signal itself in place of a mouse click, so this tests the connection and the
    // opener, not the address written in the label's text.
    emit link->linkActivated(c.url);
    ASSERT_EQ(FOpened.size(), 1u) << c.label;
    EXPECT_EQ(FOpened[0], QUrl(c.url));
  }
  EXPECT_TRUE(FPrompts.Messages().isEmpty());
}

TEST_F(AboutForm, LinkColoursFollowTheStyle) {
  ApplyApplicationStyle(kDarkStyleName);
  QCoreApplication::processEvents();
  TAboutForm form(nullptr);
  QLabel* link = form.findChild<QLabel*>("LinkWebsite");
  EXPECT_TRUE(link->text().contains(form.palette().color(QPalette::WindowText).name())) << link->text().toStdString();

  // The form already exists when the style changes, so its label text must be rewritten, with the
  // new colour and the same address. The dark style uses the window text colour, the light one the
  // palette's link colour.
  ApplyApplicationStyle(kLightStyleName);
  QCoreApplication::processEvents();
  EXPECT_TRUE(link->text().contains(QApplication::palette().color(QPalette::Link).name())) << link->text().toStdString();
  EXPECT_TRUE(link->text().contains(ProductWebsiteUrl()));
}

TEST_F(AboutForm, ShowAboutDialogIsModalAndClosesWithOK) {
  bool sawModal = false;
  QTimer::singleShot(0, [&] {
    auto* form = qobject_cast<TAboutForm*>(QApplication::activeModalWidget());
    ASSERT_NE(form, nullptr);
    sawModal = true;
    QTest::mouseClick(form->findChild<QPushButton*>("ButtonOK"), Qt::LeftButton);
  });
  ShowAboutDialog(nullptr);
  // Proves that the timer ran and found the form as the active modal window.
  EXPECT_TRUE(sawModal);
}

}  // namespace
}  // namespace crn
