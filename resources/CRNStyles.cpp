/*
 * Switches the application between a dark and a light palette on top of Qt's Fusion style.
 * ApplyApplicationStyle first chooses the palette by name, then makes sure Fusion is active, sets
 * the palette and remembers the name for ActiveStyleName. That name is kept in a variable of this
 * unit and changes only on success.
 */
#include "resources/CRNStyles.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

namespace crn {
namespace {

QString gActiveStyleName;

// Changes the disabled group alone. DarkStylePalette calls this after its setColor calls without a
// group, because those write the colour to all groups and would overwrite a disabled colour set
// earlier.
void SetDisabled(QPalette& APalette, QPalette::ColorRole ARole, const QColor& AColor) {
  APalette.setColor(QPalette::Disabled, ARole, AColor);
}

}  // namespace

QPalette DarkStylePalette() {
  const QColor text(230, 232, 235);
  const QColor disabledText(128, 132, 138);
  QPalette p;
  p.setColor(QPalette::Window, QColor(43, 45, 48));
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(30, 31, 34));
  p.setColor(QPalette::AlternateBase, QColor(38, 40, 43));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(52, 55, 59));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(255, 105, 105));
  p.setColor(QPalette::Highlight, QColor(38, 117, 204));
  p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  p.setColor(QPalette::Link, QColor(90, 170, 255));
  p.setColor(QPalette::LinkVisited, QColor(170, 140, 255));
  p.setColor(QPalette::ToolTipBase, QColor(52, 55, 59));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabledText);
  p.setColor(QPalette::Light, QColor(70, 73, 78));
  p.setColor(QPalette::Midlight, QColor(60, 63, 67));
  p.setColor(QPalette::Mid, QColor(36, 38, 41));
  p.setColor(QPalette::Dark, QColor(24, 25, 27));
  p.setColor(QPalette::Shadow, QColor(0, 0, 0));
  SetDisabled(p, QPalette::WindowText, disabledText);
  SetDisabled(p, QPalette::Text, disabledText);
  SetDisabled(p, QPalette::ButtonText, disabledText);
  SetDisabled(p, QPalette::Highlight, QColor(70, 73, 78));
  SetDisabled(p, QPalette::HighlightedText, disabledText);
  return p;
}

QPalette LightStylePalette() {
  // Fusion's own palette is the light one.
  QStyle* fusion = QStyleFactory::create("Fusion");
  // The palette is returned by value, so it outlives the temporary style deleted below. If Fusion
  // can't be created, Qt's default palette serves instead.
  QPalette p = fusion ? fusion->standardPalette() : QPalette();
  delete fusion;
  return p;
}

bool ApplyApplicationStyle(const QString& AName) {
  QPalette palette;
  if (AName == kDarkStyleName) {
    palette = DarkStylePalette();
  } else if (AName == kLightStyleName) {
    palette = LightStylePalette();
  } else {
    // Leaves before the style, the palette or the remembered name is touched.
    return false;
  }
  // Fusion is installed only when another style is active, so going from dark to light changes
  // just the palette. QApplication takes ownership of the new style.
  if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0)
    QApplication::setStyle(QStyleFactory::create("Fusion"));
  // Set after the style, since a change of style can bring in that style's own palette.
  QApplication::setPalette(palette);
  gActiveStyleName = AName;
  return true;
}

QString ActiveStyleName() { return gActiveStyleName; }

}  // namespace crn
