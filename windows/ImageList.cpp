/*
 * Fills an image list from numbered pictures under a prefix and hands them out by index.
 */
#include "ImageList.h"

#include <QFile>

TImageList TImageList::FromResource(const QString& prefix) {
    TImageList list;
    for (int i = 0;; ++i) {
        const QString path =
            prefix + QLatin1Char('/') + QString::number(i) + QStringLiteral(".png");
        if (!QFile::exists(path)) break;
        QPixmap picture(path);
        // A picture that will not load also ends the list, just as a missing file does.
        if (picture.isNull()) break;
        list.Add(picture);
    }
    return list;
}

QPixmap TImageList::Get(int index) const {
    if (index < 0 || index >= Count()) return {};
    return fPictures.at(index);
}
