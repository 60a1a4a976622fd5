/*
 * Paints the wizard's pictures with QPainter at whatever size is asked. draw_bitmap picks the
 * banner or the about picture by resource identifier and gives a null pixmap for an empty size or
 * an unknown identifier; application_icon paints the about picture at six square sizes. Both
 * pictures are built from the terminal and arrow helpers, which place every shape as a fraction of
 * the box they are given.
 */
#include "qt/pictures.h"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "resources/resource_ids.h"

namespace pavo::wizard::qt {

namespace {

const QColor kNavy(0x12, 0x3a, 0x6b);
const QColor kTeal(0x1f, 0x8a, 0x9c);
const QColor kGreen(0x3c, 0xb3, 0x4a);

// A card terminal seen from the front, filling `box`: body, display, card slot, keypad.
void draw_terminal(QPainter& painter, const QRectF& box) {
    const qreal w = box.width();
    const qreal h = box.height();
    // The outline pen grows with the box but never drops below one pixel: a box 20 wide gets 1.0,
    // one 120 wide gets 3.0.
    painter.setPen(QPen(kNavy.darker(130), qMax<qreal>(1.0, w / 40.0)));
    painter.setBrush(QColor(0xe9, 0xee, 0xf3));
    painter.drawRoundedRect(box, w * 0.12, w * 0.12);

    const QRectF display(box.left() + w * 0.15, box.top() + h * 0.12, w * 0.7, h * 0.25);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kNavy);
    painter.drawRoundedRect(display, w * 0.04, w * 0.04);

    painter.setBrush(kNavy.lighter(160));
    const qreal key = w * 0.14;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            // Columns start at 0.2, 0.43 and 0.66 of the width, so with keys 0.14 wide the last
            // ends at 0.8, matching the 0.2 margin on the left.
            const QRectF cell(box.left() + w * (0.2 + 0.23 * column),
                              box.top() + h * (0.47 + 0.15 * row), key, key * 0.7);
            painter.drawRoundedRect(cell, key * 0.2, key * 0.2);
        }
    }
}

// An upward arrow in `box`: the new firmware going onto the terminal.
void draw_arrow(QPainter& painter, const QRectF& box, const QColor& colour) {
    // Tip at the top centre, shoulders across the full width at half height, then a shaft 0.36 of
    // the width wide down to the bottom.
    QPainterPath arrow;
    const qreal cx = box.center().x();
    arrow.moveTo(cx, box.top());
    arrow.lineTo(box.right(), box.top() + box.height() * 0.5);
    arrow.lineTo(cx + box.width() * 0.18, box.top() + box.height() * 0.5);
    arrow.lineTo(cx + box.width() * 0.18, box.bottom());
    arrow.lineTo(cx - box.width() * 0.18, box.bottom());
    arrow.lineTo(cx - box.width() * 0.18, box.top() + box.height() * 0.5);
    arrow.lineTo(box.left(), box.top() + box.height() * 0.5);
    arrow.closeSubpath();
    painter.setPen(QPen(colour.darker(140), qMax<qreal>(1.0, box.width() / 16.0)));
    painter.setBrush(colour);
    painter.drawPath(arrow);
}

QPixmap draw_banner(QSize size) {
    QPixmap pixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, size.width(), 0);
    sky.setColorAt(0.0, kNavy);
    sky.setColorAt(1.0, kTeal);
    painter.fillRect(pixmap.rect(), sky);

    // Faint circuit lines give the banner some depth without competing with the text below.
    painter.setPen(QPen(QColor(255, 255, 255, 40), 1));
    const int h = size.height();
    // Strokes stop short of the last 3h pixels, which hold the terminal and arrow: with h 60 and
    // width 600, strokes start at 60, 120 and so on up to 360, and the terminal begins near 523.
    for (int x = h; x < size.width() - 3 * h; x += h) {
        painter.drawLine(x, h / 4, x + h / 2, 3 * h / 4);
        painter.drawLine(x + h / 2, 3 * h / 4, x + h, 3 * h / 4);
    }
    const qreal side = h * 0.8;
    const QRectF terminal(size.width() - side * 1.6, h * 0.1, side * 0.7, side);
    draw_terminal(painter, terminal);
    draw_arrow(painter, QRectF(terminal.right() + side * 0.12, h * 0.15, side * 0.45, side * 0.7),
               kGreen);
    return pixmap;
}

QPixmap draw_about_picture(QSize size) {
    QPixmap pixmap(size);
    // The about picture has no background of its own, so it starts transparent; the banner needs
    // no fill because its gradient covers every pixel.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width();
    const qreal h = size.height();
    draw_terminal(painter, QRectF(w * 0.08, h * 0.06, w * 0.6, h * 0.88));
    draw_arrow(painter, QRectF(w * 0.62, h * 0.1, w * 0.34, h * 0.5), kGreen);
    return pixmap;
}

}  // namespace

QPixmap draw_bitmap(int bitmap_id, QSize size) {
    if (size.isEmpty()) {
        return {};
    }
    switch (bitmap_id) {
        case res::kBannerBitmap:
            return draw_banner(size);
        case res::kAboutBitmap:
            return draw_about_picture(size);
        default:
            return {};
    }
}

QIcon application_icon() {
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128}) {
        icon.addPixmap(draw_about_picture(QSize(side, side)));
    }
    return icon;
}

}  // namespace pavo::wizard::qt
