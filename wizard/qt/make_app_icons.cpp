// make_app_icons DIR SIZE...: writes the wizard's icon as DIR/NxN/apps/velt-510-vita.png for
// each SIZE, the files a desktop's icon theme (hicolor) takes. The window sets the same
// picture as its icon, so the launcher and the running program look alike.
#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <QtGui/QPixmap>
#include <cstdio>
#include <cstdlib>

#include "qt/pictures.h"
#include "resources/resource_ids.h"

namespace {

bool write_icon(const QString& dir, int side) {
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(dir).arg(side);
    const QString file = folder + QStringLiteral("/velt-510-vita.png");
    const QPixmap picture =
        pavo::wizard::qt::draw_bitmap(pavo::wizard::res::kAboutBitmap, QSize(side, side));
    if (picture.isNull() || !QDir().mkpath(folder) || !picture.save(file, "PNG")) {
        std::fprintf(stderr,
                     "make_app_icons: could not write %s; check that the folder is writable.\n",
                     qPrintable(file));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_app_icons DIR SIZE...\n");
        return 2;
    }
    // Drawing needs no display: the build may run where there is none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int side = std::atoi(argv[i]);
        if (side <= 0 || side > 1024) {
            std::fprintf(stderr, "make_app_icons: %s is not an icon size (1 to 1024).\n", argv[i]);
            return 2;
        }
        if (!write_icon(dir, side)) {
            return 1;
        }
    }
    return 0;
}
