// The wizard's pictures, drawn at run time so that they stay sharp at any size: the banner
// across the top of the wizard, the about box's picture and the application icon.
#pragma once

#include <QtCore/QSize>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>

namespace pavo::wizard::qt {

// Bitmap `bitmap_id` (res::kBannerBitmap, res::kAboutBitmap) at `size`; a null pixmap for
// an identifier the program does not have.
QPixmap draw_bitmap(int bitmap_id, QSize size);

// The program's only icon, in the sizes desktops ask for.
QIcon application_icon();

}  // namespace pavo::wizard::qt
