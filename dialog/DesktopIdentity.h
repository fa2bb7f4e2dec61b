#pragma once
// How the desktop knows the program: the id its desktop entry, icon and
// AppStream entry share, the icon in every size, and the background picture
// for every pixel ratio.

#include <QIcon>
#include <QImage>

class QPainter;

namespace trelvo {

// The desktop entry's name without ".desktop": on Wayland the window's app
// id, so the desktop ties the window to its launcher and icon.
inline constexpr char DesktopAppId[] = "com.trelvo.TrelvoUI";

// The program icon from the icon theme when one is installed (every size, and
// the scalable drawing), else the built-in one at 16 and 32 pixels.
QIcon WindowIcon();

// The background picture at 1x and 2x.
QIcon BackgroundPicture();

// Draws the background from its row `BackgroundFirstRow` at the top left,
// unscaled: the 1x picture `image` at a pixel ratio of 1, and at higher
// ratios the drawing made for them, so nothing is blown up pixel by pixel.
void DrawBackground(QPainter& painter, const QIcon& picture, const QImage& image,
                    qreal devicePixelRatio);

} // namespace trelvo
