#pragma once
// A label that shortens a text too long for it with an ellipsis at its end,
// as the status panels and the one-line captions of the window need. With
// word wrap it draws the whole lines that fit, the last of them shortened
// when text remains, never a line cut through. text() keeps the whole text;
// only the drawing is shortened.
#include <QLabel>

namespace crn {

class TCRNElidedLabel : public QLabel {
 public:
  explicit TCRNElidedLabel(QWidget* AParent = nullptr) : TCRNElidedLabel(QString(), AParent) {}
  explicit TCRNElidedLabel(const QString& AText, QWidget* AParent = nullptr);

  // While the text is shortened, its tool tip is the whole text (over any
  // tool tip of its own); otherwise the label's own tool tip, or none, so
  // the parent's shows.
  void SetFullTextToolTip(bool AOn) { FFullTextToolTip = AOn; }
  bool IsElided() const;
  QString DisplayedText() const;  // the lines drawn, joined by line feeds
  QString ToolTipText() const;

  // A shortened text needs no more room than the ellipsis.
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  int TextWidth() const;
  QStringList DisplayedLines(bool* AElided = nullptr) const;

  bool FFullTextToolTip = false;
};

}  // namespace crn
