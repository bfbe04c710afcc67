// Draws the four images of the reminder card into the folder given as the only argument.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QString>

#include <cstdio>

namespace {

// Uses premultiplied ARGB so QPainter can draw efficiently, and fills with transparent because a
// new QImage's pixels are otherwise uninitialised.
QImage transparentImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Live badge: an orange disc with three white bars of an equaliser.
QImage onlineBadge()
{
    QImage image = transparentImage(20, 20);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 119, 0));
    p.drawEllipse(QRectF(0, 0, 20, 20));
    p.setBrush(Qt::white);
    // Bars sit at x = 6, 9 and 12, each 2 wide, so they span 6 to 14 and stay centred in the
    // 20-pixel disc; all end at y = 14, with tops at 9, 6 and 8.
    const qreal bottom = 14;
    const qreal heights[] = {5, 8, 6};
    for (int i = 0; i < 3; ++i)
        p.drawRect(QRectF(6 + i * 3, bottom - heights[i], 2, heights[i]));
    return image;
}

// Close control: a thin grey cross.
QImage closeCross()
{
    QImage image = transparentImage(9, 9);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(151, 151, 151), 1.2, Qt::SolidLine, Qt::FlatCap));
    // Endpoints at 0.5 and 8.5 fall on pixel centres, and flat caps keep the 1.2-wide strokes from
    // running past the 9×9 canvas.
    p.drawLine(QPointF(0.5, 0.5), QPointF(8.5, 8.5));
    p.drawLine(QPointF(8.5, 0.5), QPointF(0.5, 8.5));
    return image;
}

// Placeholder avatar: a white head and shoulders on a light-blue disc, corners transparent.
QImage avatarPlaceholder()
{
    const qreal size = 153;
    QImage image = transparentImage(153, 153);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QPainterPath disc;
    disc.addEllipse(QRectF(0, 0, size, size));
    // The clip keeps the body ellipse, which runs from y = 96 to 196, from drawing outside the
    // 153-pixel disc.
    p.setClipPath(disc);
    p.fillPath(disc, QColor(205, 228, 255));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(size / 2, 60), 26, 26);
    p.drawEllipse(QRectF(size / 2 - 52, 96, 104, 100));
    return image;
}

QImage whitePixel()
{
    QImage image(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::white);
    return image;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // The folder is not created here; the paths are only joined to it.
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // All four images are drawn before any file is written.
    const struct {
        const char *name;
        QImage image;
    } images[] = {
        {"online.png", onlineBadge()},
        {"reminder_close.png", closeCross()},
        {"user_avatar_place_holder.png", avatarPlaceholder()},
        {"room_info_bar_default_avatar.png", whitePixel()},
    };
    for (const auto &entry : images) {
        const QString path = out.filePath(QString::fromLatin1(entry.name));
        // Converts to non-premultiplied ARGB32 before saving; the first failed write ends the run
        // with 1, leaving any earlier files in place.
        if (!entry.image.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
