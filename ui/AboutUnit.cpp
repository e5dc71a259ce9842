/*
 * Shows the About dialog, works out the version text and opens the product's external links. The
 * version is parsed once from the build's version numbers and cached in two file-level strings.
 * Link addresses come from constants; each link label carries its address and caption as
 * properties, from which its rich text is rebuilt when the theme changes. A click goes from the
 * label's signal through OpenExternalLink, which checks the address and hands it to one
 * replaceable opener function. The constructor creates the widgets first and lets FormCreate fill
 * in the remaining texts.
 */
#include "ui/AboutUnit.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "resources/CRNIcons.h"
#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNStyleUtils.h"
#include "qtlayer/CRNScreenFit.h"

#ifndef CORVANEL_VERSION_NUMBERS
#define CORVANEL_VERSION_NUMBERS ""
#endif

namespace crn {
namespace {

QString gFullVersion;
QString gShortVersion;

// Returns a reference to the one opener in use, which is how TExternalLinkOpenerScope can swap it.
// The static is created on first use, with the desktop's own URL handling as the default.
TExternalLinkOpener& LinkOpener() {
  static TExternalLinkOpener opener = [](const QUrl& AUrl) { return QDesktopServices::openUrl(AUrl); };
  return opener;
}

const char kMakerNotice[] = "Developed by the Corvanel team";
const char kLegalNotice[] =
    "Warning: this program is protected by copyright law. Unauthorized reproduction or distribution "
    "of this program, or any portion of it, may result in civil and criminal penalties.";

QString LinkHtml(const QString& AUrl, const QString& AText, const QColor& AColour) {
  // One arg call fills all three places in a single pass, so a percent sequence inside an address,
  // such as %20, is not taken for a place to fill. Escaping keeps a quote in the address from
  // ending the attribute.
  return QString("<a href=\"%1\" style=\"color: %2; text-decoration: underline\">%3</a>")
      .arg(AUrl.toHtmlEscaped(), AColour.name(QColor::HexRgb), AText.toHtmlEscaped());
}

// Builds a link that has no visible text yet: UpdateLinkColors makes the text from the two
// properties, so a label left out of its list would stay blank.
QLabel* MakeLinkLabel(QWidget* AParent, const char* AName, const QString& AUrl, const QString& AText) {
  auto* label = new QLabel(AParent);
  label->setObjectName(AName);
  label->setProperty("linkUrl", AUrl);
  label->setProperty("linkText", AText);
  label->setTextFormat(Qt::RichText);
  // With this off, QLabel emits linkActivated instead of opening the address itself, so a click
  // passes through the checks in OpenExternalLink.
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  label->setFocusPolicy(Qt::TabFocus);
  label->setCursor(Qt::PointingHandCursor);
  label->setToolTip(AUrl);
  return label;
}

QLabel* MakeLabel(QWidget* AParent, const char* AName, const QString& AText) {
  auto* label = new QLabel(AText, AParent);
  label->setObjectName(AName);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// Accepts three or four dot-separated numbers from 0 to 65535. A missing fourth counts as 0, so
// "2.5.1" gives 2, 5, 1, 0. On failure AVersion keeps its old value, as it is written only after
// every part has passed.
bool ParseVersionNumbers(const QString& AText, TVersionNumbers& AVersion) {
  const QStringList parts = AText.trimmed().split('.');
  if (parts.size() != 3 && parts.size() != 4) return false;
  int numbers[4] = {0, 0, 0, 0};
  for (int i = 0; i < parts.size(); ++i) {
    bool ok = false;
    const int n = parts[i].toInt(&ok);
    // toInt accepts a leading plus sign, so that needs its own test.
    if (!ok || n < 0 || n > 65535 || parts[i].startsWith('+')) return false;
    numbers[i] = n;
  }
  AVersion = {numbers[0], numbers[1], numbers[2], numbers[3]};
  return true;
}

QString FormatVersion(const TVersionNumbers& AVersion, bool AFull) {
  const QString shortText = QString("%1.%2.%3").arg(AVersion.Major).arg(AVersion.Minor).arg(AVersion.Release);
  return AFull ? QString("%1.%2").arg(shortText).arg(AVersion.Build) : shortText;
}

QString GetApplicationVersion(bool AFull) {
  if (gFullVersion.isEmpty()) {
    // The fallback goes in first and stays when the build's text does not parse. It also makes the
    // cache non-empty, so later calls skip the parse either way.
    gFullVersion = "1.0.0.0";
    gShortVersion = "1.0.0";
    TVersionNumbers version;
    if (ParseVersionNumbers(CORVANEL_VERSION_NUMBERS, version)) {
      gShortVersion = FormatVersion(version, false);
      gFullVersion = FormatVersion(version, true);
    }
  }
  return AFull ? gFullVersion : gShortVersion;
}

QString ProductWebsiteUrl() { return CORVANEL_WEBSITE_URL; }
QString ProductHelpUrl() {
  QString site = ProductWebsiteUrl();
  if (!site.endsWith('/')) site += '/';
  return site + "help/";
}
QString SupportMailAddress() { return CORVANEL_SUPPORT_EMAIL; }
QString SupportMailLink() { return "mailto:" + SupportMailAddress(); }
QString MakerWebsiteUrl() { return CORVANEL_MAKER_URL; }

QString LinkNotOpenedText(const QString& AURL) {
  // The prefix is matched in any letter case and is seven characters long, so mid(7) leaves the
  // bare address for the user to copy.
  if (AURL.startsWith("mailto:", Qt::CaseInsensitive))
    return "No mail program could be opened. Write to this address:\n\n" + AURL.mid(7);
  return "No web browser could be opened. Copy this address into a browser:\n\n" + AURL;
}

void OpenExternalLink(QWidget* AParent, const QString& AURL) {
  if (AURL.isEmpty()) {
    Prompts().ShowMessage(AParent, TCRNMessageKind::Information, "This link is not available in this build yet.");
    return;
  }
  if (AURL.startsWith("https://", Qt::CaseInsensitive) ||
      AURL.compare(SupportMailLink(), Qt::CaseInsensitive) == 0) {
    if (LinkOpener()(QUrl(AURL))) return;
    // Without a browser or mail program the desktop only complains on
    // stderr: the user gets the address to copy instead.
    Prompts().ShowMessage(AParent, TCRNMessageKind::Information, LinkNotOpenedText(AURL));
    return;
  }
  Prompts().ShowMessage(AParent, TCRNMessageKind::Warning,
                        "The configured link must use HTTPS or the support email address.");
}

// Replaces the opener for the scope's lifetime. The previous one is moved out first and put back
// by the destructor, so nested scopes have to end in reverse order.
TExternalLinkOpenerScope::TExternalLinkOpenerScope(TExternalLinkOpener AOpener)
    : FPrevious(std::move(LinkOpener())) {
  LinkOpener() = std::move(AOpener);
}
TExternalLinkOpenerScope::~TExternalLinkOpenerScope() { LinkOpener() = std::move(FPrevious); }

TAboutForm::TAboutForm(QWidget* AOwner) : QDialog(AOwner) {
  setObjectName("AboutForm");
  // A dialog frame with only the close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(680, 396);
  FitWindowToScreen(*this);
  QFont font = this->font();
  font.setPixelSize(13);
  setFont(font);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* titlePanel = new QWidget(this);
  titlePanel->setObjectName("PanelTitle");
  // At the full height of 396 pixels, this panel's 76 and the button row's 48 leave 272 for the
  // details between them.
  titlePanel->setFixedHeight(76);
  auto* titleLayout = new QHBoxLayout(titlePanel);
  titleLayout->setContentsMargins(16, 6, 16, 6);
  titleLayout->setSpacing(14);
  ImageIcon = new QLabel(titlePanel);
  ImageIcon->setObjectName("ImageIcon");
  ImageIcon->setFixedSize(64, 64);
  ImageIcon->setAlignment(Qt::AlignCenter);
  // The size is in logical pixels and the ratio adds the detail: at a ratio of 2 the label's 64 by
  // 64 area can show 128 by 128 device pixels.
  ImageIcon->setPixmap(MakeIcon("Corvanel", 64).pixmap(QSize(64, 64), devicePixelRatioF()));
  titleLayout->addWidget(ImageIcon);
  auto* titleText = new QVBoxLayout();
  titleText->setSpacing(2);
  LabelApplicationName = MakeLabel(titlePanel, "LabelApplicationName", "");
  QFont nameFont = font;
  nameFont.setBold(true);
  nameFont.setPixelSize(22);
  LabelApplicationName->setFont(nameFont);
  LinkMaker = MakeLinkLabel(titlePanel, "LinkMaker", MakerWebsiteUrl(), kMakerNotice);
  titleText->addStretch();
  titleText->addWidget(LabelApplicationName);
  titleText->addWidget(LinkMaker);
  titleText->addStretch();
  titleLayout->addLayout(titleText, 1);
  root->addWidget(titlePanel);

  auto* details = new QWidget(this);
  details->setObjectName("PanelDetails");
  auto* grid = new QGridLayout(details);
  grid->setContentsMargins(24, 12, 24, 12);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(8);
  grid->addWidget(MakeLabel(details, "LabelVersionCaption", "Product version:"), 0, 0);
  LabelVersion = MakeLabel(details, "LabelVersion", "");
  grid->addWidget(LabelVersion, 0, 1);
  grid->addWidget(MakeLabel(details, "LabelWebsiteCaption", "Website:"), 1, 0);
  LinkWebsite = MakeLinkLabel(details, "LinkWebsite", ProductWebsiteUrl(), ProductWebsiteUrl());
  grid->addWidget(LinkWebsite, 1, 1);
  grid->addWidget(MakeLabel(details, "LabelSupportCaption", "Support:"), 2, 0);
  LinkSupport = MakeLinkLabel(details, "LinkSupport", SupportMailLink(), SupportMailAddress());
  grid->addWidget(LinkSupport, 2, 1);
  LabelDescription = MakeLabel(details, "LabelDescription", "");
  grid->addWidget(LabelDescription, 3, 0, 1, 2);
  LabelLegal = MakeLabel(details, "LabelLegal", kLegalNotice);
  LabelLegal->setWordWrap(true);
  grid->addWidget(LabelLegal, 4, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  // Row 5 holds no widget and takes the spare height, which keeps the rows above it together at
  // the top.
  grid->setRowStretch(5, 1);
  root->addWidget(details, 1);

  auto* buttonPanel = new QWidget(this);
  buttonPanel->setObjectName("PanelButtons");
  buttonPanel->setFixedHeight(48);
  auto* buttons = new QHBoxLayout(buttonPanel);
  buttons->setContentsMargins(16, 8, 16, 8);
  buttons->addStretch();
  ButtonOK = new QPushButton("OK", buttonPanel);
  ButtonOK->setObjectName("ButtonOK");
  ButtonOK->setDefault(true);  // Escape rejects a QDialog, so it is the cancel button too
  buttons->addWidget(ButtonOK);
  root->addWidget(buttonPanel);

  connect(ButtonOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(LinkWebsite, &QLabel::linkActivated, this, [this] { LinkWebsiteLinkClick(); });
  connect(LinkSupport, &QLabel::linkActivated, this, [this] { LinkSupportLinkClick(); });
  connect(LinkMaker, &QLabel::linkActivated, this, [this] { LinkMakerLinkClick(); });
  FormCreate();
}

void TAboutForm::FormCreate() {
  setWindowTitle("About Corvanel");
  LabelApplicationName->setText("Corvanel");
  LabelVersion->setText(QString("Version %1").arg(GetApplicationVersion(true)));
  LabelDescription->setText("Motion analysis and AI-assisted video event review.");
  UpdateLinkColors();
}

void TAboutForm::UpdateLinkColors() {
  const bool useDefault = IsDarkTheme();
  for (QLabel* label : {LinkMaker, LinkWebsite, LinkSupport}) {
    const QVariant state = label->property("defaultLinkColors");
    // A label without the property has not been filled yet, so its text is always built. After
    // that the text is rebuilt only when the theme differs from the one it was last built for,
    // which makes repeated calls cheap.
    if (state.isValid() && state.toBool() == useDefault) continue;
    // Rich text takes a link's colour when the text is parsed, so the colour
    // goes into the text itself.
    const QColor colour = useDefault ? palette().color(QPalette::WindowText)
                                     : QApplication::palette().color(QPalette::Link);
    label->setText(LinkHtml(label->property("linkUrl").toString(), label->property("linkText").toString(), colour));
    label->setProperty("defaultLinkColors", useDefault);
    label->update();
  }
}

void TAboutForm::changeEvent(QEvent* AEvent) {
  QDialog::changeEvent(AEvent);
  if (AEvent->type() == QEvent::PaletteChange || AEvent->type() == QEvent::StyleChange) UpdateLinkColors();
}

void TAboutForm::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  // The native window handle may not exist before the dialog is shown, so the connection waits
  // until here. The flag keeps a second show from connecting again, which would run the handler
  // twice for each screen change.
  if (!FScreenHooked && windowHandle()) {
    FScreenHooked = true;
    connect(windowHandle(), &QWindow::screenChanged, this, [this] { FormAfterMonitorDpiChanged(); });
  }
}

void TAboutForm::FormAfterMonitorDpiChanged() {
  ImageIcon->setPixmap(MakeIcon("Corvanel", 64).pixmap(QSize(64, 64), devicePixelRatioF()));
  UpdateLinkColors();
}

void TAboutForm::LinkWebsiteLinkClick() { OpenExternalLink(this, ProductWebsiteUrl()); }
void TAboutForm::LinkSupportLinkClick() { OpenExternalLink(this, SupportMailLink()); }
void TAboutForm::LinkMakerLinkClick() { OpenExternalLink(this, MakerWebsiteUrl()); }

// exec runs its own event loop and returns once the dialog is closed, so the form can live on the
// stack.
void ShowAboutDialog(QWidget* AOwner) {
  TAboutForm form(AOwner);
  form.exec();
}

}  // namespace crn
