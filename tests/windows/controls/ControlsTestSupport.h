#pragma once
// Pictures the control tests paint themselves: plain squares, each of its own colour, so a
// shown picture tells its index.
#include "ImageList.h"

#include <QColor>
#include <QPixmap>

inline QPixmap TestPicture(int index, QSize size = {20, 20}) {
    QPixmap p(size);
    p.fill(QColor::fromHsv((index * 37) % 360, 255, 100 + index * 10));
    return p;
}

inline TImageList TestImages(int count, QSize size = {20, 20}) {
    TImageList list;
    for (int i = 0; i < count; ++i)
        list.Add(TestPicture(i, size));
    return list;
}
