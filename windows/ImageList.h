#pragma once
// An ordered list of same-sized pictures that a window hands out by index, as its buttons
// and glyphs ask for them.
#include <QList>
#include <QPixmap>
#include <QString>

class TImageList {
  public:
    TImageList() = default;
    explicit TImageList(QList<QPixmap> pictures) : fPictures(std::move(pictures)) {}

    // Loads <prefix>/0.png, <prefix>/1.png, ... up to the first one missing.
    static TImageList FromResource(const QString& prefix);

    int Count() const { return static_cast<int>(fPictures.size()); }
    // A null pixmap for an index outside the list: a wrong index shows nothing.
    QPixmap Get(int index) const;
    void Add(const QPixmap& picture) { fPictures.append(picture); }

  private:
    QList<QPixmap> fPictures;
};
