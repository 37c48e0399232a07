// The program's pictures, drawn as clean vector shapes.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace artgen {

// One picture of the catalogue, as far as drawing needs it.
struct PictureEntry {
    QString draw;    // which drawing
    QString variant; // a drawing's second form (hang-up, muted, messages waiting...)
    QString state;   // "normal", "hover", "pressed" or "disabled"
    QString colour;  // main colour where the drawing takes one
    QString text;    // words where the drawing shows some
    QSize size;
};

// The drawn picture; a null image for an unknown drawing.
QImage Draw(const PictureEntry& pic);

} // namespace artgen
