#include "ui/CRNElidedLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace crn {

TCRNElidedLabel::TCRNElidedLabel(const QString& AText, QWidget* AParent) : QLabel(AText, AParent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

int TCRNElidedLabel::TextWidth() const { return std::max(0, contentsRect().width() - 2 * margin()); }

QString TCRNElidedLabel::DisplayedText() const {
  // Line breaks would draw as a second line; the panel has room for one.
  QString line = text();
  line.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
  return fontMetrics().elidedText(line, Qt::ElideRight, TextWidth());
}

bool TCRNElidedLabel::IsElided() const { return !text().isEmpty() && DisplayedText() != text(); }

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
  QFrame::paintEvent(AEvent);  // the frame; the text is drawn shortened below
  QPainter painter(this);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextSingleLine,
                        palette(), isEnabled(), DisplayedText(), foregroundRole());
}

}  // namespace crn
