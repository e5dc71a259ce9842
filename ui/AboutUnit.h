#pragma once
// Who the program is and the way out to its web site: the version text, the
// link opener and the About box.
#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>

class QLabel;
class QPushButton;

namespace crn {

// The program's version from the build: the full "major.minor.release.build"
// when AFull, else "major.minor.release". Read once and kept.
QString GetApplicationVersion(bool AFull);

// A version of four numbers; each at most 65535, as a version resource holds.
struct TVersionNumbers {
  int Major = 1, Minor = 0, Release = 0, Build = 0;
};
// "a.b.c.d" (or "a.b.c", build 0); false, AVersion untouched, otherwise.
bool ParseVersionNumbers(const QString& AText, TVersionNumbers& AVersion);
QString FormatVersion(const TVersionNumbers& AVersion, bool AFull);

// The link endpoints of this build.
QString ProductWebsiteUrl();
QString ProductHelpUrl();      // the web site followed by "help/"
QString SupportMailLink();     // "mailto:" and the support address
QString SupportMailAddress();
QString MakerWebsiteUrl();

// Opens AURL with the desktop when it starts with "https://" (any case) or
// is the support mail link (any case); otherwise, or when empty, says why in
// a message box. When the desktop cannot open it, a message box shows the
// address for the user to copy.
void OpenExternalLink(QWidget* AParent, const QString& AURL);
// That message: the address (a mail link without its "mailto:").
QString LinkNotOpenedText(const QString& AURL);

// What actually opens a link (the desktop's handler), true when it took the
// link; tests record instead.
using TExternalLinkOpener = std::function<bool(const QUrl&)>;
class TExternalLinkOpenerScope {
 public:
  explicit TExternalLinkOpenerScope(TExternalLinkOpener AOpener);
  ~TExternalLinkOpenerScope();
  TExternalLinkOpenerScope(const TExternalLinkOpenerScope&) = delete;
  TExternalLinkOpenerScope& operator=(const TExternalLinkOpenerScope&) = delete;

 private:
  TExternalLinkOpener FPrevious;
};

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* AOwner);

  // Links in the label's own text colour in a dark style, in the style's
  // link colour otherwise.
  void UpdateLinkColors();

 protected:
  void changeEvent(QEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  void FormCreate();
  void FormAfterMonitorDpiChanged();
  void LinkWebsiteLinkClick();
  void LinkSupportLinkClick();
  void LinkMakerLinkClick();

  QLabel* ImageIcon = nullptr;
  QLabel* LabelApplicationName = nullptr;
  QLabel* LinkMaker = nullptr;
  QLabel* LabelVersion = nullptr;
  QLabel* LinkWebsite = nullptr;
  QLabel* LinkSupport = nullptr;
  QLabel* LabelDescription = nullptr;
  QLabel* LabelLegal = nullptr;
  QPushButton* ButtonOK = nullptr;
  bool FScreenHooked = false;
};

// Shows the About box modally over AOwner.
void ShowAboutDialog(QWidget* AOwner);

}  // namespace crn
