// kelmoro-iconscale: the application's picture at the sizes of the hicolor
// icon theme, made at build time so that the package follows the picture.
//   kelmoro-iconscale SOURCE.png OUTPUT-DIR NAME SIZE...
// writes OUTPUT-DIR/<SIZE>x<SIZE>/apps/NAME.png for each size.

#include <QDir>
#include <QImage>
#include <QString>
#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: kelmoro-iconscale SOURCE.png OUTPUT-DIR NAME SIZE...\n");
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "kelmoro-iconscale: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString outputDir = QString::fromLocal8Bit(argv[2]);
    const QString name = QString::fromLocal8Bit(argv[3]);
    for (int i = 4; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size < 1) {
            std::fprintf(stderr, "kelmoro-iconscale: bad size %s\n", argv[i]);
            return 2;
        }
        // Smooth scaling is bilinear: one step from 600 to 16 pixels would
        // skip most of the picture and leave jagged lines. Halving first lets
        // every source pixel count.
        QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        while (image.width() >= 2 * size && image.height() >= 2 * size) {
            image = image.scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
        }
        image = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_ARGB32);
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(outputDir).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
        if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "kelmoro-iconscale: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
