/*
 * Lays out a 30-pixel strip with a microphone picture and a caption on the left, and a
 * remote-access password with a refresh button on the right, between two one-pixel lines.
 * FrameResize places the right side from the frame's edge inward and picks the password's caption;
 * it runs at construction, on each resize and after each SetPassword. The refresh button only
 * calls OnRefresh, when one is bound.
 */
#include "U_SpecialistFrame.h"

#include "Resources.h"
#include "Skin.h"

#include <QLabel>
#include <QToolButton>

namespace {

const QString kLabelStyle = QStringLiteral("color: rgb(57, 93, 113); background: transparent;");

QLabel* Label(QWidget* parent, const char* name, const QString& text = {}) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    QFont f(QStringLiteral("Verdana"));
    f.setPointSize(8);
    l->setFont(f);
    l->setStyleSheet(kLabelStyle);
    l->adjustSize();
    return l;
}

QFrame* Line(QWidget* parent, const char* name) {
    auto* line = new QFrame(parent);
    line->setObjectName(QString::fromLatin1(name));
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgb(185, 199, 207);"));
    return line;
}

} // namespace

TSpecialistFrame::TSpecialistFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("SpecialistFrame"));
    setFixedHeight(30);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(219, 227, 231));
    setPalette(p);

    Image1 = Line(this, "Image1");
    Image2 = Line(this, "Image2");
    MicBtn = new QLabel(this);
    MicBtn->setObjectName(QStringLiteral("MicBtn"));
    MicBtn->setPixmap(resources::LoadPicture(resources::SpecialistFrameMicBtn));
    MicBtn->setGeometry(5, 2, resources::SpecialistFrameMicBtn.width,
                        resources::SpecialistFrameMicBtn.height);
    SmsLb = Label(this, "SmsLb", QStringLiteral("Сервисный специалист"));
    SmsLb->move(40, 8);
    PasswordLb = Label(this, "PasswordLb");
    PasswordLb2 = Label(this, "PasswordLb2");
    RefreshTVPassword = new QToolButton(this);
    RefreshTVPassword->setObjectName(QStringLiteral("RefreshTVPassword"));
    RefreshTVPassword->setFixedSize(16, 16);
    RefreshTVPassword->setAutoRaise(true);
    SetSkinSection(RefreshTVPassword, QStringLiteral("UPDATEBUTTON"));
    connect(RefreshTVPassword, &QToolButton::clicked, this, [this] { RefreshTVPasswordClick(); });
    FrameResize();
}

void TSpecialistFrame::FrameResize() {
    // The caption shows a waiting text while no password is shown, and its short form below 501
    // pixels of width: at 500 wide it is the short one, at 501 the long one.
    if (PasswordLb2->text().isEmpty())
        PasswordLb->setText(QStringLiteral("Получаю пароль..."));
    else if (width() < 501)
        PasswordLb->setText(QStringLiteral("Пароль УД: "));
    else
        PasswordLb->setText(QStringLiteral("Пароль удаленного доступа: "));
    PasswordLb->adjustSize();
    PasswordLb2->adjustSize();
    const int middle = height() / 2;
    // Placed right to left: the button 2 pixels from the edge, the password 4 pixels left of it,
    // its caption 2 further, each centred on the height; at 30 high the 16-pixel button's top is
    // at 7.
    RefreshTVPassword->move(width() - RefreshTVPassword->width() - 2,
                            middle - RefreshTVPassword->height() / 2);
    PasswordLb2->move(RefreshTVPassword->x() - PasswordLb2->width() - 4,
                      middle - PasswordLb2->height() / 2);
    PasswordLb->move(PasswordLb2->x() - PasswordLb->width() - 2, middle - PasswordLb->height() / 2);
    // The two lines are the frame's top and bottom rows, stretched to its width.
    Image1->setGeometry(0, 0, width(), 1);
    Image2->setGeometry(0, height() - 1, width(), 1);
}

void TSpecialistFrame::SetPassword(const QString& password) {
    QString shown = password;
    // Trailing spaces and control characters are cut before showing; an all-blank password leaves
    // the label empty, so the caption goes back to its waiting text.
    while (!shown.isEmpty() &&
           (shown.back().isSpace() || shown.back().category() == QChar::Other_Control))
        shown.chop(1);
    PasswordLb2->setText(shown);
    FrameResize();
}

void TSpecialistFrame::RefreshTVPasswordClick() {
    if (OnRefresh) OnRefresh();
}

void TSpecialistFrame::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    FrameResize();
}
