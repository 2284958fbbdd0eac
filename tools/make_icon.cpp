// Draws the program icon at every size we ship. Build and run by hand when the icon
// changes:  g++ -std=c++20 -fPIC tools/make_icon.cpp $(pkg-config --cflags --libs Qt6Gui) -o
// /tmp/make_icon
//           QT_QPA_PLATFORM=offscreen /tmp/make_icon res/icons
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

static QImage Draw(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size / 16.0;
    // A rounded blue tile ...
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0xa8));
    p.drawRoundedRect(QRectF(0.5 * s, 0.5 * s, 15 * s, 15 * s), 3 * s, 3 * s);
    // ... with a white telephone handset ...
    QPainterPath handset;
    handset.moveTo(3.2 * s, 4.0 * s);
    handset.cubicTo(3.2 * s, 9.5 * s, 6.5 * s, 12.8 * s, 12.0 * s, 12.8 * s);
    p.setPen(QPen(Qt::white, 2.2 * s, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(handset);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(3.4 * s, 3.6 * s), 1.6 * s, 1.6 * s);
    p.drawEllipse(QPointF(12.4 * s, 12.6 * s), 1.6 * s, 1.6 * s);
    // ... and two orange signal arcs.
    p.setPen(QPen(QColor(0xff, 0xa5, 0x2e), 1.3 * s, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(6.5 * s, 1.5 * s, 8 * s, 8 * s), 0 * 16, 90 * 16);
    p.drawArc(QRectF(8.5 * s, 3.5 * s, 4 * s, 4 * s), 0 * 16, 90 * 16);
    return img;
}

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    for (int size : {16, 32, 48, 64, 128, 256}) {
        Draw(size).save(QStringLiteral("%1/morvaneapidemo-%2.png").arg(dir).arg(size));
    }
    Draw(64).save(QStringLiteral("%1/morvaneapidemo.png").arg(dir));
    return 0;
}
