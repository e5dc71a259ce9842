/*
 * Shrinks and moves windows so that the whole outer frame, not just the client area, lies on a
 * screen. The arithmetic works on plain rectangles; the window functions read margins and screen
 * areas from Qt, feed them in and apply the result. FitWindowToScreen settles the size before the
 * position, and CentreWindowOnScreen runs it first so that centring starts from a size that fits.
 */
#include "qtlayer/CRNScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace crn {

namespace {

// How much of a title bar must lie on a screen for the user to grab it.
constexpr int kGrabWidth = 100;

int64_t OverlapArea(const QRect& A, const QRect& B) {
  const QRect r = A.intersected(B);
  return r.isEmpty() ? 0 : static_cast<int64_t>(r.width()) * r.height();
}

}  // namespace

QMargins EstimatedFrameMargins() { return QMargins(4, 32, 4, 4); }

QSize FitClientToArea(const QSize& AClient, const QMargins& AFrame, const QRect& AArea) {
  if (AArea.isEmpty()) return AClient;
  // With the estimated margins and a 1920x1040 area, a 2000x1000 client becomes 1912x1000: the
  // width is cut to 1920 - 4 - 4, while the height is already below 1040 - 32 - 4 = 1004.
  const int width = std::min(AClient.width(), AArea.width() - AFrame.left() - AFrame.right());
  const int height = std::min(AClient.height(), AArea.height() - AFrame.top() - AFrame.bottom());
  return QSize(std::max(1, width), std::max(1, height));
}

QRect KeepFrameInArea(const QRect& AFrameRect, const QRect& AArea) {
  if (AArea.isEmpty()) return AFrameRect;
  const int width = std::min(AFrameRect.width(), AArea.width());
  const int height = std::min(AFrameRect.height(), AArea.height());
  // The width was cut to the area first, so the upper bound is never below the lower one, as
  // std::clamp requires. A 400 wide frame at x 1800 in an area from 0 to 1920 moves to 1520.
  const int left = std::clamp(AFrameRect.x(), AArea.x(), AArea.x() + AArea.width() - width);
  const int top = std::clamp(AFrameRect.y(), AArea.y(), AArea.y() + AArea.height() - height);
  return QRect(left, top, width, height);
}

namespace {

// The area under the title strip, or -1.
int AreaUnderTitle(const QRect& AFrameRect, int ATitleHeight, const std::vector<QRect>& AAreas) {
  const int title = std::max(1, ATitleHeight);
  // A frame narrower than kGrabWidth needs its full width on the area, since it could never
  // overlap by 100.
  const int grab = std::max(1, std::min(AFrameRect.width(), kGrabWidth));
  for (size_t i = 0; i < AAreas.size(); ++i) {
    const QRect& a = AAreas[i];
    if (a.isEmpty()) continue;
    if (AFrameRect.y() < a.y() || AFrameRect.y() + title > a.y() + a.height()) continue;
    // Edges are taken as x plus width because QRect::right() is one pixel less. The result is
    // negative when the two lie apart and so fails the test below.
    const int overlap = std::min(AFrameRect.x() + AFrameRect.width(), a.x() + a.width()) - std::max(AFrameRect.x(), a.x());
    if (overlap >= grab) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool TitleBarVisible(const QRect& AFrameRect, int ATitleHeight, const std::vector<QRect>& AAreas) {
  return AreaUnderTitle(AFrameRect, ATitleHeight, AAreas) >= 0;
}

QRect PlaceRestoredFrame(const QRect& AFrameRect, int ATitleHeight, const std::vector<QRect>& AAreas) {
  if (AAreas.empty()) return AFrameRect;
  const int under = AreaUnderTitle(AFrameRect, ATitleHeight, AAreas);
  if (under >= 0) {
    const QRect& a = AAreas[static_cast<size_t>(under)];
    // A visible title bar is enough to keep the position, even if the frame hangs over an edge;
    // only a frame larger than the area is changed.
    if (AFrameRect.width() <= a.width() && AFrameRect.height() <= a.height()) return AFrameRect;
    return KeepFrameInArea(AFrameRect, a);
  }
  size_t best = 0;
  // Starting below zero lets the first non-empty area win with an overlap of 0, so a frame that
  // lies off every screen still gets a home.
  int64_t bestOverlap = -1;
  for (size_t i = 0; i < AAreas.size(); ++i) {
    const int64_t overlap = OverlapArea(AFrameRect, AAreas[i]);
    if (overlap > bestOverlap && !AAreas[i].isEmpty()) {
      best = i;
      bestOverlap = overlap;
    }
  }
  return KeepFrameInArea(AFrameRect, AAreas[best]);
}

QMargins FrameMarginsOf(const QWidget& AWindow) {
  const QRect frame = AWindow.frameGeometry();
  const QRect client = AWindow.geometry();
  // Equal rectangles mean that no frame is known yet, so the estimate stands in.
  if (frame == client) return EstimatedFrameMargins();
  return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                  frame.bottom() - client.bottom());
}

std::vector<QRect> AvailableScreenAreas(const QWidget* AWindow) {
  std::vector<QRect> areas;
  QScreen* own = AWindow && AWindow->screen() ? AWindow->screen() : QGuiApplication::primaryScreen();
  // The window's own screen must stay in front: the fitting and centring functions use just the
  // first entry.
  if (own) areas.push_back(own->availableGeometry());
  for (QScreen* screen : QGuiApplication::screens())
    if (screen != own) areas.push_back(screen->availableGeometry());
  return areas;
}

void FitWindowToScreen(QWidget& AWindow) {
  const std::vector<QRect> areas = AvailableScreenAreas(&AWindow);
  if (areas.empty() || areas.front().isEmpty()) return;
  const QRect& area = areas.front();
  const QMargins frame = FrameMarginsOf(AWindow);
  // Asking for the largest widget size yields the biggest client area that the screen allows.
  const QSize largest = FitClientToArea(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), frame, area);
  const QSize minimum = AWindow.minimumSize();
  // The minimum has to drop before the resize, because Qt does not let a widget become smaller
  // than its minimum size.
  if (minimum.width() > largest.width() || minimum.height() > largest.height())
    AWindow.setMinimumSize(minimum.boundedTo(largest));
  const QSize client = FitClientToArea(AWindow.size(), frame, area);
  if (client != AWindow.size()) AWindow.resize(client);
  // A window nobody placed yet is left to the window manager.
  if (!AWindow.isVisible() && !AWindow.testAttribute(Qt::WA_Moved)) return;
  const QRect outer(AWindow.geometry().topLeft() - QPoint(frame.left(), frame.top()),
                    client.grownBy(frame));
  const QRect placed = KeepFrameInArea(outer, area);
  if (placed.topLeft() != outer.topLeft())
    AWindow.setGeometry(QRect(placed.topLeft() + QPoint(frame.left(), frame.top()), client));
}

void CentreWindowOnScreen(QWidget& AWindow) {
  FitWindowToScreen(AWindow);
  const std::vector<QRect> areas = AvailableScreenAreas(&AWindow);
  if (areas.empty() || areas.front().isEmpty()) return;
  const QMargins frame = FrameMarginsOf(AWindow);
  QRect outer(QPoint(0, 0), AWindow.size().grownBy(frame));
  outer.moveCenter(areas.front().center());
  outer = KeepFrameInArea(outer, areas.front());
  // setGeometry takes the client rectangle, so the left and top margins are added back to the
  // frame's corner.
  AWindow.setGeometry(QRect(outer.topLeft() + QPoint(frame.left(), frame.top()), AWindow.size()));
}

}  // namespace crn
