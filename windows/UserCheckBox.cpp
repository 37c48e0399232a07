/*
 * Builds a check box from two labels on a parent window: a glyph picture, and a caption placed to
 * its right and centred on it vertically. Moving or resizing the glyph moves the caption with it,
 * and a change of caption or font resizes the caption to its text. The object filters both labels'
 * mouse events and toggles on a left press and release on the same label. Each call of SetChecked
 * emits Toggled.
 */
#include "UserCheckBox.h"

#include <QEvent>
#include <QMouseEvent>

// Truncating division is corrected to floor for odd negative values, then an odd half moves to the
// even neighbour: 5 gives 2, 7 gives 4, -3 gives -2 and -5 gives -2.
int HalfRoundedToEven(int d) {
    int q = d / 2;
    if (d % 2 != 0 && d < 0) --q;      // floor of the half
    if (d % 2 != 0 && q % 2 != 0) ++q; // from k + 0.5 to whichever of k, k + 1 is even
    return q;
}

TUserBox::TUserBox(QWidget* frm, const QString& nm, const TImageList& glyphs)
    : name(nm), Text(new QLabel(frm)), Img(new QLabel(frm)), fGlyphs(glyphs) {
    Img->setCursor(Qt::PointingHandCursor);
    Text->setCursor(Qt::PointingHandCursor);
    Img->setAttribute(Qt::WA_TranslucentBackground);
    Img->setScaledContents(true);
    Text->setTextFormat(Qt::PlainText);
    QFont f = Text->font();
    f.setPointSize(10);
    Text->setFont(f);
    // FitText runs first, because each geometry setter below places the caption by its height.
    FitText();
    SetTop(0);
    SetLeft(16);
    SetHeight(16);
    SetWidth(16);
    Img->setObjectName(nm + QStringLiteral("Img"));
    Text->setObjectName(nm + QStringLiteral("Lb"));
    fImgObject = Img.data();
    fTextObject = Text.data();
    Img->installEventFilter(this);
    Text->installEventFilter(this);
    // Draws the crossed glyph; it also emits Toggled(false) before any slot can be connected.
    SetChecked(false);
    Img->show();
    Text->show();
}

TUserBox::~TUserBox() {
    QLabel* img = Img.data();
    QLabel* text = Text.data();
    // The watched objects and pointers are cleared before the labels are deleted, so events sent
    // during their destruction are passed on, and the getters and setters see no widgets.
    fImgObject = fTextObject = nullptr;
    Img = nullptr;
    Text = nullptr;
    delete img;
    delete text;
}

void TUserBox::SetChecked(bool value) {
    FChecked = value;
    if (Img) Img->setPixmap(fGlyphs.Get(value ? 0 : 1));
    // Emitted on every call, even when the value has not changed.
    emit Toggled(value);
}

int TUserBox::GetTop() const {
    return Img ? Img->y() : 0;
}

void TUserBox::SetTop(int value) {
    if (!Img) return;
    Img->move(Img->x(), value);
    PlaceText();
}

int TUserBox::GetLeft() const {
    return Img ? Img->x() : 0;
}

void TUserBox::SetLeft(int value) {
    if (!Img) return;
    Img->move(value, Img->y());
    PlaceText();
}

int TUserBox::GetHeight() const {
    return Img ? Img->height() : 0;
}

void TUserBox::SetHeight(int value) {
    if (!Img) return;
    Img->resize(Img->width(), value);
    PlaceText();
}

int TUserBox::GetWidth() const {
    return Img ? Img->width() : 0;
}

void TUserBox::SetWidth(int value) {
    if (!Img) return;
    Img->resize(value, Img->height());
    PlaceText();
}

QString TUserBox::GetCaption() const {
    return Text ? Text->text() : QString();
}

void TUserBox::SetCaption(const QString& value) {
    if (!Text) return;
    Text->setText(value);
    FitText();
}

void TUserBox::SetFont(const QFont& value) {
    if (!Text) return;
    Text->setFont(value);
    FitText();
}

void TUserBox::SetColor(const QColor& value) {
    if (!Text) return;
    QPalette p = Text->palette();
    p.setColor(QPalette::WindowText, value);
    Text->setPalette(p);
}

// The label sizes itself to its text, keeping one line's height when empty; its top stays.
void TUserBox::FitText() {
    const QFontMetrics fm(Text->font());
    Text->resize(fm.horizontalAdvance(Text->text()), fm.height());
}

void TUserBox::PlaceText() {
    if (!Text || !Img) return;
    // The caption sits 5 pixels right of the glyph and is centred by the rounded half difference:
    // a glyph 16 high and a caption 13 high give an offset of HalfRoundedToEven(3) = 2.
    Text->move(Img->x() + Img->width() + 5,
               Img->y() + HalfRoundedToEven(Img->height() - Text->height()));
}

bool TUserBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched != fImgObject && watched != fTextObject)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        const auto* e = static_cast<QMouseEvent*>(event);
        // A press with any other button clears the record, so a click needs a left press and a
        // left release on the same label.
        fPressedOn = e->button() == Qt::LeftButton ? watched : nullptr;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        const auto* e = static_cast<QMouseEvent*>(event);
        const auto* w = static_cast<QWidget*>(watched);
        const bool click = e->button() == Qt::LeftButton && fPressedOn == watched &&
                           w->rect().contains(e->position().toPoint());
        if (e->button() == Qt::LeftButton) fPressedOn = nullptr;
        if (click) ClickBox();
    }
    // Events are never consumed, so the labels still receive them.
    return QObject::eventFilter(watched, event);
}
