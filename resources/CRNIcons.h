#pragma once
// The program's line icons: small SVG files compiled in under ":/icons/".
// Single-colour icons draw in "currentColor", which is replaced by the
// colour asked for; the others keep their own colours. Each icon carries a
// disabled variant, grey at the disabled opacity, and pixmaps for the usual device
// pixel ratios, so it stays sharp on every screen.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <optional>

namespace crn {

// Opacity (of 255) of a disabled icon.
inline constexpr int kDisabledIconOpacity = 120;

// True when ":/icons/<AName>.svg" exists.
bool HasIcon(const QString& AName);
// AName's picture at ALogicalSize; AColor replaces "currentColor".
QIcon MakeIcon(const QString& AName, int ALogicalSize, const std::optional<QColor>& AColor = std::nullopt);
// One rendering in device pixels; the disabled variant grey, at kDisabledIconOpacity.
QPixmap RenderIcon(const QString& AName, const QSize& ADeviceSize, const std::optional<QColor>& AColor,
                   bool ADisabled = false);

}  // namespace crn
