/*
 * Shortens a label's text to the room it has and draws that in place of the label's own painting.
 * Painting, the elision test and the tool tip all rest on DisplayedLines, which works the lines
 * out from the current text, font, margins and size at each call. Nothing is cached, so what is
 * drawn and what the tool tip decides agree after a resize or a new text.
 */
#include "ui/CRNElidedLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <vector>
#include <QToolTip>

namespace crn {

TCRNElidedLabel::TCRNElidedLabel(const QString& AText, QWidget* AParent) : QLabel(AText, AParent) {
  // The widths are measured over the characters of text() as they stand, so the label must not
  // read them as markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

int TCRNElidedLabel::TextWidth() const { return std::max(0, contentsRect().width() - 2 * margin()); }

QStringList TCRNElidedLabel::DisplayedLines(bool* AElided) const {
  bool elided = false;
  if (!AElided) AElided = &elided;
  *AElided = false;
  const QFontMetrics metrics = fontMetrics();
  const int width = TextWidth();
  if (!wordWrap()) {
    // Line breaks would draw as a second line; there is room for one.
    QString line = text();
    // The pair is replaced first and gives one space; replacing the line feed alone would leave
    // the carriage return behind.
    line.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString shown = metrics.elidedText(line, Qt::ElideRight, width);
    *AElided = shown != line;
    return {shown};
  }
  // Wrapped at word boundaries as the label measures its height for a width.
  QStringList wrapped;
  const QString whole = text();
  QTextLayout layout(whole, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<int> starts;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    starts.push_back(line.textStart());
    wrapped << whole.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  const int height = std::max(0, contentsRect().height() - 2 * margin());
  // The last line needs no leading below it, so one leading is added before dividing: height 50,
  // spacing 17 and leading 2 give 52 / 17 = 3 lines, where 50 / 17 would give 2. At least one line
  // is kept however low the label is.
  const int fitting = std::max(1, (height + metrics.leading()) / std::max(1, metrics.lineSpacing()));
  if (wrapped.size() <= fitting) return wrapped;
  // The last line that fits carries the rest of the text, shortened.
  QStringList shown = wrapped.mid(0, fitting - 1);
  // With five wrapped lines and room for three, the first two stay and this one runs from the
  // start of the third to the end of the text.
  shown << metrics.elidedText(whole.mid(starts[fitting - 1]).simplified(), Qt::ElideRight, width);
  *AElided = true;
  return shown;
}

QString TCRNElidedLabel::DisplayedText() const { return DisplayedLines().join(QLatin1Char('\n')); }

bool TCRNElidedLabel::IsElided() const {
  bool elided = false;
  DisplayedLines(&elided);
  return elided;
}

QString TCRNElidedLabel::ToolTipText() const {
  if (FFullTextToolTip && IsElided()) return text();
  return toolTip();
}

QSize TCRNElidedLabel::minimumSizeHint() const {
  const QSize full = QLabel::minimumSizeHint();
  const QMargins m = contentsMargins();
  const int frame = 2 * frameWidth();
  return QSize(std::min(full.width(), fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + m.left() +
                                          m.right() + frame + 2 * margin()),
               full.height());
}

bool TCRNElidedLabel::event(QEvent* AEvent) {
  if (AEvent->type() == QEvent::ToolTip && FFullTextToolTip && IsElided()) {
    QToolTip::showText(static_cast<QHelpEvent*>(AEvent)->globalPos(), text(), this);
    return true;
  }
  return QLabel::event(AEvent);
}

void TCRNElidedLabel::paintEvent(QPaintEvent* AEvent) {
  // QLabel's own painting is passed over, as it would draw the whole text too.
  QFrame::paintEvent(AEvent);  // the frame; the text is drawn shortened below
  QPainter painter(this);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
  const QStringList lines = DisplayedLines();
  if (!wordWrap()) {
    style()->drawItemText(&painter, area, align | Qt::TextSingleLine, palette(), isEnabled(), lines.value(0),
                          foregroundRole());
    return;
  }
  const int spacing = fontMetrics().lineSpacing();
  // Three lines of spacing 17 with leading 2 take 49; in an area 69 high, centring moves them down
  // 10 and bottom alignment 20. A block taller than the area starts at its top.
  const int block = static_cast<int>(lines.size()) * spacing - fontMetrics().leading();
  int top = area.top();
  if (align & Qt::AlignVCenter) top += std::max(0, (area.height() - block) / 2);
  if (align & Qt::AlignBottom) top += std::max(0, area.height() - block);
  for (const QString& line : lines) {
    style()->drawItemText(&painter, QRect(area.left(), top, area.width(), spacing),
                          (align & Qt::AlignHorizontal_Mask) | Qt::AlignTop | Qt::TextSingleLine, palette(), isEnabled(),
                          line, foregroundRole());
    top += spacing;
  }
}

}  // namespace crn
