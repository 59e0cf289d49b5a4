// Draws the three pictures of the resource collection (window icon and the two
// port-state rings) so that they can be regenerated instead of hand-edited.
//
//   kelmoro-genimages <output-folder>     (renders offscreen)
//
// Writes icon.png, Switch1.png and switch2.png into the folder. The word on the
// toolbox needs a CJK font (Noto Sans CJK SC); the program refuses to write a
// picture with missing glyphs rather than commit tofu boxes.

#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QTransform>

#include <cstdio>

namespace {

const QColor kOutline(0x1a, 0x2e, 0x6e);  // dark blue of every line on the icon
const QColor kBody(0xf8, 0xc8, 0x1c);     // yellow of the box
const QColor kLid(0xf2, 0xb1, 0x0a);      // slightly deeper yellow, sets the lid apart
const QColor kRingOn(0x14, 0x8c, 0xff);   // bright blue: port open
const QColor kRingOff(0x9a, 0x9a, 0x9a);  // grey variant

void fail(const QString &message) {
    std::fprintf(stderr, "kelmoro-genimages: %s\n", qPrintable(message));
}

QImage blankImage(int side) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// Open-ended wrench pointing up, centred on the origin.
QPainterPath wrenchPath() {
    QPainterPath shaft;
    shaft.addRoundedRect(QRectF(-13, -70, 26, 150), 12, 12);
    QPainterPath head;
    head.addEllipse(QPointF(0, -82), 38, 38);
    QPainterPath jaw;  // the open mouth of the spanner
    jaw.addRoundedRect(QRectF(-14, -130, 28, 56), 6, 6);
    QPainterPath ring;
    ring.addEllipse(QPointF(0, 84), 22, 22);
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 84), 9, 9);
    return shaft.united(head).subtracted(jaw).united(ring).subtracted(hole).simplified();
}

// Claw hammer with its head at the top, centred on the origin.
QPainterPath hammerPath() {
    QPainterPath handle;
    handle.addRoundedRect(QRectF(-12, -80, 24, 185), 11, 11);
    QPainterPath head;
    head.addRoundedRect(QRectF(-30, -112, 88, 44), 8, 8);  // striking face on the right
    QPainterPath claw;                                     // tapering claw on the left
    claw.moveTo(-28, -110);
    claw.cubicTo(-52, -112, -70, -100, -78, -80);
    claw.lineTo(-62, -82);
    claw.cubicTo(-54, -90, -44, -74, -28, -70);
    claw.closeSubpath();
    return handle.united(head).united(claw).simplified();
}

bool drawIcon(const QString &path) {
    QImage image = blankImage(600);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPen outline(kOutline, 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    // Handle: a thick blue U with a yellow core, so it reads as an outlined bar.
    QPainterPath handle;
    handle.moveTo(205, 175);
    handle.lineTo(205, 110);
    handle.quadTo(205, 70, 245, 70);
    handle.lineTo(355, 70);
    handle.quadTo(395, 70, 395, 110);
    handle.lineTo(395, 175);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kOutline, 44, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(handle);
    p.setPen(QPen(kBody, 18, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(handle);

    // Body, then the lid overlapping its top edge.
    p.setPen(outline);
    p.setBrush(kBody);
    p.drawRoundedRect(QRectF(52, 230, 496, 330), 26, 26);
    p.setBrush(kLid);
    p.drawRoundedRect(QRectF(36, 160, 528, 90), 24, 24);

    // Latches bridging lid and body.
    p.setPen(QPen(kOutline, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kOutline.lighter(160));
    for (qreal x : {118.0, 442.0}) {
        p.drawRoundedRect(QRectF(x, 222, 40, 54), 8, 8);
    }

    // Crossed tools on the front: wrench first, hammer on top with a yellow rim
    // so that the crossing stays readable.
    const QPointF toolCentre(300, 366);
    const qreal toolScale = 0.88;
    QTransform wrenchAt;
    wrenchAt.translate(toolCentre.x(), toolCentre.y()).rotate(45).scale(toolScale, toolScale);
    QTransform hammerAt;
    hammerAt.translate(toolCentre.x(), toolCentre.y()).rotate(-45).scale(toolScale, toolScale);
    const QPainterPath wrench = wrenchAt.map(wrenchPath());
    const QPainterPath hammer = hammerAt.map(hammerPath());
    p.setPen(Qt::NoPen);
    p.setBrush(kOutline);
    p.drawPath(wrench);
    p.setPen(QPen(kBody, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(hammer);
    p.setPen(Qt::NoPen);
    p.drawPath(hammer);

    // The word "toolbox" across the lower front.
    const QString word = QStringLiteral("工具箱");
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(84);
    font.setWeight(QFont::Bold);
    const QFontMetricsF metrics(font);
    for (const QChar c : word) {
        if (!metrics.inFont(c)) {
            fail(QStringLiteral("font \"%1\" has no glyph for %2; install fonts-noto-cjk")
                     .arg(QFontInfo(font).family())
                     .arg(c));
            return false;
        }
    }
    p.setFont(font);
    p.setPen(kOutline);
    p.drawText(QRectF(52, 456, 496, 96), Qt::AlignCenter, word);
    p.end();
    return image.save(path, "PNG");
}

// Six rounded segments around the centre. The annulus is cut by three bars
// through the centre; filling and stroking the pieces with a round-joined pen
// of the same colour then rounds every corner and brings the pieces back out
// to the intended radii and gap.
bool drawRing(const QString &path, const QColor &colour) {
    const qreal outer = 92, inner = 56, gap = 12, rounding = 6;
    QImage image = blankImage(200);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(100, 100);

    QPainterPath ring;
    ring.addEllipse(QPointF(0, 0), outer - rounding, outer - rounding);
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), inner + rounding, inner + rounding);
    ring = ring.subtracted(hole);
    for (int i = 0; i < 3; ++i) {
        QPainterPath bar;
        bar.addRect(
            QRectF(-outer - 4, -(gap + 2 * rounding) / 2, 2 * outer + 8, gap + 2 * rounding));
        ring = ring.subtracted(QTransform().rotate(30 + 60 * i).map(bar));
    }
    ring = ring.simplified();

    p.setPen(QPen(colour, 2 * rounding, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(colour);
    p.drawPath(ring);
    p.end();
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char *argv[]) {
    // Nothing is shown; a build machine without a display must still draw.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        fail(QStringLiteral("usage: kelmoro-genimages <output-folder>"));
        return 2;
    }
    const QDir out(args.at(1));
    if (!out.exists() && !QDir().mkpath(out.path())) {
        fail(QStringLiteral("cannot create %1").arg(out.path()));
        return 1;
    }

    struct Job {
        const char *name;
        bool (*draw)(const QString &);
    };
    const Job jobs[] = {
        {"icon.png", drawIcon},
        {"Switch1.png", [](const QString &p) { return drawRing(p, kRingOn); }},
        {"switch2.png", [](const QString &p) { return drawRing(p, kRingOff); }},
    };
    int status = 0;
    for (const Job &job : jobs) {
        const QString file = out.filePath(QLatin1String(job.name));
        if (!job.draw(file)) {
            fail(QStringLiteral("failed to write %1").arg(file));
            status = 1;
        }
    }
    return status;
}
