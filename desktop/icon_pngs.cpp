// Build-time helper: writes every image of a Windows icon file as a PNG into the
// freedesktop icon theme layout, OUT_DIR/NxN/apps/NAME.png, so the installed icon
// theme holds exactly the sizes the icon has.
//
// Usage: icon_pngs ICON.ico OUT_DIR NAME

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QTextStream err(stderr);
    if (args.size() != 4) {
        err << "usage: icon_pngs ICON.ico OUT_DIR NAME\n";
        return 2;
    }
    QImageReader reader(args.at(1));
    const int count = reader.imageCount();
    if (count <= 0) {
        err << "icon_pngs: cannot read " << args.at(1) << ": " << reader.errorString() << "\n";
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        if (!reader.jumpToImage(i)) {
            err << "icon_pngs: cannot reach image " << i << " of " << args.at(1) << "\n";
            return 1;
        }
        const QImage image = reader.read();
        if (image.isNull() || image.width() != image.height()) {
            err << "icon_pngs: image " << i << " of " << args.at(1) << " is not a square picture\n";
            return 1;
        }
        const QString size = QStringLiteral("%1x%1").arg(image.width());
        const QString folder = args.at(2) + QStringLiteral("/") + size + QStringLiteral("/apps");
        if (!QDir().mkpath(folder) || !image.save(folder + QStringLiteral("/") + args.at(3) + QStringLiteral(".png"))) {
            err << "icon_pngs: cannot write the " << size << " picture into " << folder << "\n";
            return 1;
        }
    }
    return 0;
}
