// Button pictures come in three states: under the mouse a button is lighter, pressed it is
// darker. Glyphs are drawn in a 100 by 100 box and scaled, so one shape serves every size.
#include "Pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <functional>
#include <map>

namespace artgen {

namespace {

// The glyph colour used on coloured buttons and discs.
const QColor kWhite(255, 255, 255);

// Maps a state name to a colour: "hover" lighter by factor 120, "pressed" darker by 140, and
// "disabled" a grey of the same qGray weight, slightly lightened. Any other name, the empty one
// included, leaves c as it is. For example, with green 0x2E,0xAE,0x1A, qGray gives (46·11 + 174·16
// + 26·5)/32 = 106, so a disabled call button is grey 106 lifted by 15 %.
QColor Shade(QColor c, const QString& state) {
    if (state == "hover") return c.lighter(120);
    if (state == "pressed") return c.darker(140);
    if (state == "disabled") {
        const int g = qGray(c.rgb());
        return QColor(g, g, g).lighter(115);
    }
    return c;
}

// The entry's own colour string wins; only an empty one falls back to the painter's default.
QColor Colour(const PictureEntry& s, const char* fallback) {
    return QColor(s.colour.isEmpty() ? QString::fromLatin1(fallback) : s.colour);
}

// Maps the 100 by 100 glyph box onto r.
void Box(QPainter& p, const QRectF& r) {
    // Translate first, then scale, so glyph point (x,y) lands at r.topLeft() + (x·w/100, y·h/100).
    // For r 32×32 at (8,6), (50,50) maps to (24,22). A non-square r stretches the glyph, which is
    // why most painters pass Square(r).
    p.translate(r.topLeft());
    p.scale(r.width() / 100.0, r.height() / 100.0);
}

QRectF Square(const QRectF& r) {
    // The largest square centred in r: a 120×40 rect at the origin gives (40,0,40,40).
    const qreal d = std::min(r.width(), r.height());
    return QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d);
}

void Disc(QPainter& p, const QRectF& r, const QColor& c) {
    // The gradient centre sits up and to the left of the middle, which gives the highlight; the
    // rim is r.width()/40 but at least 1 px.
    QRadialGradient g(r.center() - QPointF(r.width() * 0.18, r.height() * 0.22), r.width() * 0.75);
    g.setColorAt(0, c.lighter(135));
    g.setColorAt(1, c.darker(112));
    const qreal rim = std::max(1.0, r.width() / 40.0);
    p.setPen(QPen(c.darker(150), rim));
    p.setBrush(g);
    // The ellipse is inset by half the rim so the stroke stays inside r: for a width of 100 the
    // rim is 2.5 and the inset 1.25.
    p.drawEllipse(r.adjusted(rim / 2, rim / 2, -rim / 2, -rim / 2));
}

void SoftSquare(QPainter& p, const QRectF& r, const QColor& c, qreal radius) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, c.lighter(118));
    g.setColorAt(1, c.darker(108));
    p.setPen(QPen(c.darker(140), 1));
    p.setBrush(g);
    // The half-pixel inset keeps the 1-pixel border inside the image instead of half clipped at
    // its edges.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// A telephone handset: earpiece top left, mouthpiece bottom right, the handle bowed towards
// the bottom left. angle turns it (the hang-up handset lies level).
void Handset(QPainter& p, const QRectF& r, const QColor& c, qreal angle = 0) {
    // Everything is drawn between save and restore because Box and the rotation change the
    // painter's transform. The rotation turns about the box centre (50,50), so a turned handset
    // stays in place.
    p.save();
    Box(p, r);
    p.translate(50, 50);
    p.rotate(angle);
    p.translate(-50, -50);
    const QPointF centre(58, 42);
    const qreal radius = 36;
    QPainterPath handle;
    // Qt arc angles are in degrees, counterclockwise from 3 o'clock; the handle runs from 140°
    // through 170°, ending at 310°, the two angles the pieces are drawn at.
    handle.arcMoveTo(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius, 140);
    handle.arcTo(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius, 140, 170);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, 13, Qt::SolidLine, Qt::FlatCap));
    p.drawPath(handle);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (qreal a : {140.0, 310.0}) {
        const qreal rad = a * M_PI / 180.0;
        // y is subtracted because screen y grows downwards while arc angles turn counterclockwise.
        const QPointF end(centre.x() + radius * std::cos(rad), centre.y() - radius * std::sin(rad));
        p.save();
        p.translate(end);
        // After rotate(-a) the local x axis points outwards along the radius.
        p.rotate(-a);
        // Radial axis is x now; the pieces lean inwards, towards the face.
        p.drawRoundedRect(QRectF(-24, -18, 30, 36), 10, 10);
        p.restore();
    }
    p.restore();
}

void Tick(QPainter& p, const QRectF& r, const QColor& c, qreal width = 16) {
    p.save();
    Box(p, r);
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    // Three points in glyph units make the check mark; RoundJoin softens the bend at (40,76).
    path.moveTo(16, 52);
    path.lineTo(40, 76);
    path.lineTo(84, 24);
    p.drawPath(path);
    p.restore();
}

void Cross(QPainter& p, const QRectF& r, const QColor& c, qreal width = 16) {
    p.save();
    Box(p, r);
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap));
    // Two diagonals from 22 to 78 leave room for the round caps of a wide pen inside the box.
    p.drawLine(QPointF(22, 22), QPointF(78, 78));
    p.drawLine(QPointF(78, 22), QPointF(22, 78));
    p.restore();
}

void Bubble(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    QPainterPath path;
    path.addRoundedRect(QRectF(8, 14, 84, 56), 18, 18);
    QPainterPath tail;
    tail.moveTo(26, 62);
    tail.lineTo(18, 88);
    tail.lineTo(48, 66);
    tail.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // The body and tail are united into one path, so a single fill draws them with no seam where
    // they overlap.
    p.drawPath(path.united(tail));
    p.restore();
}

void Envelope(QPainter& p, const QRectF& r, const QColor& paper, const QColor& line) {
    p.save();
    Box(p, r);
    p.setPen(QPen(line, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(paper);
    // The paper is filled and outlined in line's colour; the open flap path is drawn with no brush
    // so only its stroke shows.
    p.drawRoundedRect(QRectF(6, 16, 88, 68), 6, 6);
    p.setBrush(Qt::NoBrush);
    QPainterPath flap;
    flap.moveTo(8, 20);
    flap.lineTo(50, 56);
    flap.lineTo(92, 20);
    p.drawPath(flap);
    p.restore();
}

void DialPad(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 3; ++col)
            p.drawEllipse(QPointF(22 + col * 28, 14 + row * 24), 9.5, 9.5);
    p.restore();
}

void Arrow(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.setPen(QPen(c, 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(18, 50), QPointF(76, 50));
    QPainterPath head;
    head.moveTo(52, 24);
    head.lineTo(80, 50);
    head.lineTo(52, 76);
    p.setBrush(Qt::NoBrush);
    // The head is an open path stroked with no brush, so it reads as a chevron at the shaft's end.
    p.drawPath(head);
    p.restore();
}

void Clock(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.setPen(QPen(c.darker(120), 9));
    p.setBrush(c);
    p.drawEllipse(QRectF(8, 8, 84, 84));
    p.setPen(QPen(kWhite, 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(50, 50), QPointF(50, 24));
    // Two white hands from the centre, one up and one towards the lower right.
    p.drawLine(QPointF(50, 50), QPointF(70, 60));
    p.restore();
}

void Pen(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.translate(50, 50);
    // The pen is drawn level about the box centre after a −45° turn, so it ends up diagonal.
    p.rotate(-45);
    p.setPen(QPen(c.darker(140), 3));
    p.setBrush(c);
    p.drawRect(QRectF(-28, -10, 52, 20));
    QPainterPath tip;
    tip.moveTo(24, -10);
    tip.lineTo(44, 0);
    tip.lineTo(24, 10);
    tip.closeSubpath();
    p.setBrush(QColor(0xF2, 0xD3, 0xA0));
    p.drawPath(tip);
    p.setBrush(QColor(0x55, 0x55, 0x55));
    p.drawRect(QRectF(-40, -10, 12, 20));
    p.restore();
}

void Microphone(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(37, 6, 26, 52), 13, 13);
    p.setPen(QPen(c, 7, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // drawArc takes sixteenths of a degree: starting at 180° and turning 180° counterclockwise
    // traces the lower half, the cradle under the head.
    p.drawArc(QRectF(25, 24, 50, 46), 180 * 16, 180 * 16);
    p.drawLine(QPointF(50, 70), QPointF(50, 86));
    p.drawLine(QPointF(34, 90), QPointF(66, 90));
    p.restore();
}

void Headset(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.setPen(QPen(c, 8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // A 0 to 180° arc is the upper half, the band over the two ear pads.
    p.drawArc(QRectF(16, 8, 68, 72), 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(8, 38, 18, 32), 7, 7);
    p.drawRoundedRect(QRectF(74, 38, 18, 32), 7, 7);
    p.setPen(QPen(c, 6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath boom;
    boom.moveTo(17, 68);
    // The boom curves from the left pad's lower end to the mouthpiece ellipse at (52,90).
    boom.quadTo(20, 90, 48, 90);
    p.drawPath(boom);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(52, 90), 7, 6);
    p.restore();
}

void Skyline(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRect(QRectF(6, 40, 20, 56));
    p.drawRect(QRectF(30, 14, 24, 82));
    p.drawRect(QRectF(58, 30, 18, 66));
    p.drawRect(QRectF(80, 50, 16, 46));
    p.setBrush(kWhite);
    // Windows only on the tallest building: x 35 and 45, y 22 to 82 in steps of 12, giving 2
    // columns by 6 rows.
    for (int y = 22; y < 90; y += 12)
        for (int x = 35; x < 52; x += 10)
            p.drawRect(QRectF(x, y, 5, 6));
    p.restore();
}

void Refresh(QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    Box(p, r);
    p.setPen(QPen(c, 13, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // A 270° arc starting at 60° leaves a 90° gap at the upper right, where the triangular head
    // sits.
    p.drawArc(QRectF(18, 18, 64, 64), 60 * 16, 270 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath head;
    head.moveTo(58, 2);
    head.lineTo(90, 20);
    head.lineTo(58, 40);
    head.closeSubpath();
    p.drawPath(head);
    p.restore();
}

void Centred(QPainter& p, const QRectF& r, const QString& text, int pixelSize, const QColor& c,
             bool bold = true) {
    // A pixel size, not a point size, so the text fits the image the same way whatever the
    // screen's resolution.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    p.setFont(f);
    p.setPen(c);
    p.drawText(r, Qt::AlignCenter | Qt::TextWordWrap, text);
}

using Painter = std::function<void(QPainter&, const QRectF&, const PictureEntry&)>;

const std::map<QString, Painter>& Painters() {
    // Built once, on the first call, as a function-local static; each painter gets the whole image
    // rect and the entry, and reads its variant, state, colour or text as it needs.
    static const std::map<QString, Painter> painters{
        {"appIcon",
         [](QPainter& p, const QRectF& r, const PictureEntry&) {
             // The disc is inset by 1 and the white handset by 7 so it sits well inside the rim.
             Disc(p, r.adjusted(1, 1, -1, -1), QColor(0x20, 0xB8, 0x02));
             Handset(p, r.adjusted(7, 7, -7, -7), kWhite);
         }},
        {"tick", [](QPainter& p, const QRectF& r,
                    const PictureEntry&) { Tick(p, Square(r), QColor(0x2E, 0x9E, 0x3A)); }},
        {"cross", [](QPainter& p, const QRectF& r,
                     const PictureEntry&) { Cross(p, Square(r), QColor(0xD9, 0x23, 0x23)); }},
        {"ball",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             Disc(p, Square(r).adjusted(2, 2, -2, -2), Colour(s, "#2F78C4"));
         }},
        {"clock", [](QPainter& p, const QRectF& r,
                     const PictureEntry& s) { Clock(p, r, Colour(s, "#2E9E3A")); }},
        {"phoneIcon", [](QPainter& p, const QRectF& r,
                         const PictureEntry&) { Handset(p, Square(r), QColor(0x2E, 0x9E, 0x3A)); }},
        {"chatIcon", [](QPainter& p, const QRectF& r,
                        const PictureEntry&) { Bubble(p, Square(r), QColor(0xFC, 0x9D, 0x00)); }},
        {"penIcon", [](QPainter& p, const QRectF& r,
                       const PictureEntry&) { Pen(p, Square(r), QColor(0x32, 0x6F, 0x91)); }},
        {"cityIcon",
         [](QPainter& p, const QRectF& r, const PictureEntry&) {
             // The skyline takes the right 60 % at full height and the handset the left 62 % from
             // 30 % down, so the two overlap.
             Skyline(p, QRectF(r.left() + r.width() * 0.4, r.top(), r.width() * 0.6, r.height()),
                     QColor(0x9D, 0xB4, 0xC4));
             Handset(
                 p,
                 QRectF(r.left(), r.top() + r.height() * 0.3, r.width() * 0.62, r.height() * 0.62),
                 QColor(0x38, 0x60, 0x77));
         }},
        {"envelopeIcon",
         [](QPainter& p, const QRectF& r, const PictureEntry&) {
             Envelope(p, r, kWhite, QColor(0x38, 0x60, 0x77));
         }},
        {"callButton",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             // "hangup" gives the red base and a handset turned 135°. "unavailable" forces
             // disabled shading whatever the state is, so an unavailable button never lights under
             // the mouse.
             const bool hangup = s.variant == "hangup";
             QColor base = hangup ? QColor(0xD9, 0x2B, 0x2B) : QColor(0x2E, 0xAE, 0x1A);
             QString state = s.variant == "unavailable" ? QStringLiteral("disabled") : s.state;
             SoftSquare(p, r, Shade(base, state), 10);
             // The glyph is a fixed 32×32 at (8,6) whatever the button's size; the label fills the
             // rest from x + 40 to 4 px short of the right edge.
             const QRectF glyph(r.left() + 8, r.top() + 6, 32, 32);
             if (hangup) {
                 Handset(p, glyph, kWhite, 135);
             } else {
                 Handset(p, glyph, kWhite);
                 Centred(p, QRectF(r.left() + 40, r.top(), r.width() - 44, r.height()),
                         QStringLiteral("Позвонить"), 14, kWhite);
             }
         }},
        {"sendButton",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             SoftSquare(p, r, Shade(QColor(0xF2, 0x8A, 0x12), s.state), 9);
             Bubble(p, r.adjusted(9, 8, -9, -8), kWhite);
         }},
        {"panelBackground",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             const QColor c = Colour(s, "#D1D8DC");
             QLinearGradient g(r.topLeft(), r.bottomLeft());
             g.setColorAt(0, c.lighter(110));
             g.setColorAt(1, c);
             p.setPen(QPen(c.darker(118), 1));
             p.setBrush(g);
             p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
         }},
        {"dialDisc",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             // Unknown variants, "talking" and the empty one all take the default base colour; the
             // glyph is a bubble for "messages", a handset for "talking" and the dial pad
             // otherwise.
             const std::map<QString, QColor> colours{{"messages", QColor(0xF2, 0x8A, 0x12)},
                                                     {"dialling", QColor(0xF9, 0xB3, 0x0C)},
                                                     {"failed", QColor(0xE0, 0x22, 0x22)}};
             const auto it = colours.find(s.variant);
             const QColor base = it != colours.end() ? it->second : QColor(0x20, 0xB8, 0x02);
             Disc(p, r.adjusted(2, 2, -2, -2), Shade(base, s.state));
             if (s.variant == "messages")
                 Bubble(p, r.adjusted(22, 22, -22, -22), kWhite);
             else if (s.variant == "talking")
                 Handset(p, r.adjusted(22, 22, -22, -22), kWhite);
             else
                 DialPad(p, r.adjusted(25, 22, -25, -22), kWhite);
         }},
        {"trayIcon",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             Disc(p, r, Colour(s, "#20B802"));
             Handset(p, r.adjusted(3, 3, -3, -3), kWhite);
             // With messages waiting, a 7×7 dot is added in the bottom right corner over the
             // handset.
             if (s.variant == "messages") {
                 p.setPen(QPen(kWhite, 1));
                 p.setBrush(QColor(0x2F, 0x78, 0xC4));
                 p.drawEllipse(QRectF(r.right() - 7, r.bottom() - 7, 7, 7));
             }
         }},
        {"micIcon",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             const bool muted = s.variant == "muted";
             // A muted microphone is drawn grey and crossed by a red stroke from the lower left to
             // the upper right of the full rect.
             Microphone(p, Square(r), muted ? QColor(0x9A, 0xA5, 0xAC) : QColor(0x38, 0x60, 0x77));
             if (muted) {
                 p.setPen(QPen(QColor(0xD9, 0x23, 0x23), 3, Qt::SolidLine, Qt::RoundCap));
                 p.drawLine(QPointF(r.left() + 6, r.bottom() - 3),
                            QPointF(r.right() - 6, r.top() + 3));
             }
         }},
        {"arrowDisc",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             // Disc buttons share one layout: the largest centred square inset by 1, with the
             // glyph further inset in it.
             const QRectF d = Square(r).adjusted(1, 1, -1, -1);
             Disc(p, d, Shade(QColor(0x5F, 0x80, 0x9C), s.state));
             Arrow(p, d.adjusted(8, 8, -8, -8), kWhite);
         }},
        {"answerDisc",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             const QRectF d = Square(r).adjusted(1, 1, -1, -1);
             Disc(p, d, Shade(QColor(0x20, 0xB8, 0x02), s.state));
             Handset(p, d.adjusted(16, 16, -16, -16), kWhite);
         }},
        {"refuseDisc",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             const QRectF d = Square(r).adjusted(1, 1, -1, -1);
             Disc(p, d, Shade(QColor(0xE0, 0x22, 0x22), s.state));
             Cross(p, d.adjusted(10, 10, -10, -10), kWhite, 14);
         }},
        {"okButton",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             SoftSquare(p, r, Shade(QColor(0x5F, 0x80, 0x9C), s.state), 5);
             Centred(p, r, QStringLiteral("OK"), 13, kWhite);
         }},
        {"shapedBackground",
         [](QPainter& p, const QRectF& r, const PictureEntry&) {
             // Fuchsia is the window's transparent colour: the card's edge is drawn without
             // smoothing so that no pixel mixes with it.
             p.fillRect(r, QColor(255, 0, 255));
             p.setRenderHint(QPainter::Antialiasing, false);
             const QRectF card = r.adjusted(0, 0, -1, -1);
             QPainterPath shape;
             shape.addRoundedRect(card, 16, 16);
             QLinearGradient body(r.topLeft(), r.bottomLeft());
             body.setColorAt(0, QColor(0xF4, 0xF7, 0xF9));
             body.setColorAt(1, QColor(0xC9, 0xD5, 0xDC));
             p.setPen(Qt::NoPen);
             p.setBrush(body);
             p.drawPath(shape);
             QPainterPath title;
             // The title strip is the top 31 px intersected with the rounded card, so the strip
             // keeps the card's round top corners.
             title.addRect(QRectF(r.left(), r.top(), r.width(), 31));
             QLinearGradient strip(r.topLeft(), QPointF(r.left(), r.top() + 31));
             strip.setColorAt(0, QColor(0x4A, 0x7A, 0x96));
             strip.setColorAt(1, QColor(0x38, 0x60, 0x77));
             p.setBrush(strip);
             p.drawPath(shape.intersected(title));
         }},
        {"shapedMask",
         [](QPainter& p, const QRectF& r, const PictureEntry&) {
             p.fillRect(r, Qt::white);
             // The same rounded rect, radius and inset as shapedBackground, also without
             // smoothing, so mask and background match pixel for pixel.
             p.setRenderHint(QPainter::Antialiasing, false);
             QPainterPath shape;
             shape.addRoundedRect(r.adjusted(0, 0, -1, -1), 16, 16);
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawPath(shape);
         }},
        {"banner",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             SoftSquare(p, r, QColor(0xF2, 0x8A, 0x12), 12);
             // The entry's text, word-wrapped, inside a 16 by 8 px margin.
             Centred(p, r.adjusted(16, 8, -16, -8), s.text, 20, kWhite);
         }},
        {"splash",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             SoftSquare(p, r, QColor(0xF2, 0x8A, 0x12), 16);
             // A 90 px white disc centred horizontally 36 px from the top, with the text in a 70
             // px band starting at 140.
             const QRectF disc(r.center().x() - 45, r.top() + 36, 90, 90);
             Disc(p, disc, kWhite);
             Handset(p, disc.adjusted(18, 18, -18, -18), QColor(0xF2, 0x8A, 0x12));
             Centred(p, QRectF(r.left(), r.top() + 140, r.width(), 70), s.text, 34, kWhite);
         }},
        {"headsetIcon",
         [](QPainter& p, const QRectF& r, const PictureEntry&) {
             Headset(p, Square(r), QColor(0x39, 0x5D, 0x71));
         }},
        {"closeGlyph",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             SoftSquare(p, r, Shade(QColor(0x7F, 0x98, 0xA8), s.state), 4);
             Cross(p, r.adjusted(3, 3, -3, -3), kWhite, 14);
         }},
        {"menuGlyph",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             SoftSquare(p, r, Shade(QColor(0x7F, 0x98, 0xA8), s.state), 4);
             p.setPen(QPen(kWhite, 2, Qt::SolidLine, Qt::RoundCap));
             for (int i = 0; i < 3; ++i) {
                 // Three lines at 5, 9 and 13 px from the top, each stopping 4.5 px short of the
                 // sides.
                 const qreal y = r.top() + 5 + i * 4;
                 p.drawLine(QPointF(r.left() + 4.5, y), QPointF(r.right() - 4.5, y));
             }
         }},
        {"refreshGlyph",
         [](QPainter& p, const QRectF& r, const PictureEntry& s) {
             SoftSquare(p, r, Shade(QColor(0x7F, 0x98, 0xA8), s.state), 3);
             Refresh(p, r.adjusted(2, 2, -2, -2), kWhite);
         }},
    };
    return painters;
}

} // namespace

QImage Draw(const PictureEntry& pic) {
    // An unknown draw name or an empty size returns a null QImage.
    const auto it = Painters().find(pic.draw);
    if (it == Painters().end() || pic.size.isEmpty()) return {};
    QImage image(pic.size, QImage::Format_ARGB32_Premultiplied);
    // Starting from transparent, whatever a painter leaves undrawn stays see-through.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    it->second(p, QRectF(QPointF(0, 0), QSizeF(pic.size)), pic);
    // Ends the painter before the image is returned, so all painting is finished in the copy
    // handed out.
    p.end();
    return image;
}

} // namespace artgen
