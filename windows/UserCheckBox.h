#pragma once
// A check box made of a picture glyph (image 0 ticked, image 1 crossed) and a label beside
// it; a click on either toggles it. The two widgets belong to the window it is made on.
#include "ImageList.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QObject>
#include <QPointer>

class TUserBox : public QObject {
    Q_OBJECT
  public:
    TUserBox(QWidget* frm, const QString& nm, const TImageList& glyphs);
    ~TUserBox() override;

    bool GetChecked() const { return FChecked; }
    void SetChecked(bool value);
    void ClickBox() { SetChecked(!GetChecked()); }

    int GetTop() const;
    void SetTop(int value);
    int GetLeft() const;
    void SetLeft(int value);
    int GetHeight() const;
    void SetHeight(int value);
    int GetWidth() const;
    void SetWidth(int value);

    QString GetCaption() const;
    void SetCaption(const QString& value);
    void SetFont(const QFont& value);
    void SetColor(const QColor& value);

    QString name;
    QPointer<QLabel> Text;
    QPointer<QLabel> Img;

  signals:
    void Toggled(bool checked);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void PlaceText();
    void FitText();

    TImageList fGlyphs;
    bool FChecked = false;
    QObject* fPressedOn = nullptr;
    // Compared with what the filter watches, also while a label is being destroyed.
    const QObject* fImgObject = nullptr;
    const QObject* fTextObject = nullptr;
};

// Half of d rounded to the nearest integer, a half going to the even neighbour.
int HalfRoundedToEven(int d);
