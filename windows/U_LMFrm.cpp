/*
 * Builds the fixed 353×255 progress window and piles records down its left side. Each CreateRecord
 * adds a picture label and a text label that share the next tag number, then moves the next record
 * 30 pixels lower. ResetForm finds those labels again by their numbered names, deletes them and
 * puts the layout fields back to their starting values. Closing the window resets it, so every
 * showing starts from an empty pile.
 */
#include "U_LMFrm.h"

#include "Resources.h"
#include "Skin.h"

#include <QCloseEvent>
#include <QLabel>
#include <QScreen>

TLMFrm* LMFrm = nullptr;
int LMCurrentState = 0;
int LMPreviousState = 0;

TLMFrm::TLMFrm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("LMFrm"));
    setWindowTitle(QStringLiteral("Инициируется удаленное подключение"));
    setFixedSize(353, 255);
    SetSkinSection(this, QStringLiteral("UNKNOWN"));
    ImageList1 = TImageList::FromResource(resources::ImageListPrefix(resources::LMFrmImageList1));
    ResetForm();
}

void TLMFrm::CreateRecord(const QString& s, const QPixmap& pict) {
    // Tags count from 1 after a reset. The names RecordImage1, RecordText1 and so on are exactly
    // what ResetForm looks up.
    const int n = ++fCurrentTag;
    fPoint = 3;
    RecordImage = new QLabel(this);
    RecordImage->setObjectName(QStringLiteral("RecordImage%1").arg(n));
    RecordImage->setAttribute(Qt::WA_TranslucentBackground);
    RecordImage->setPixmap(pict);
    RecordImage->setGeometry(fCurrentLeft, fCurrentTop, pict.width(), pict.height());
    RecordImage->setProperty("tag", n);
    RecordImage->show();

    RecordText = new QLabel(s, this);
    RecordText->setObjectName(QStringLiteral("RecordText%1").arg(n));
    RecordText->setTextFormat(Qt::PlainText);
    QFont f(QStringLiteral("VERDANA"));
    f.setPointSize(8);
    RecordText->setFont(f);
    // The text starts right of the picture column: with the defaults, at x 20 + 5 + the image
    // list's width, level with its picture's top.
    RecordText->move(fCurrentLeft + fbetweenCtrl + resources::LMFrmImageList1.width, fCurrentTop);
    RecordText->adjustSize();
    RecordText->setProperty("tag", n);
    RecordText->show();
    fCurrentTop += fBetweenRecord;
}

void TLMFrm::ResetForm() {
    for (int n = 1; n <= fCurrentTag; ++n)
        for (const QString& name :
             {QStringLiteral("RecordText%1").arg(n), QStringLiteral("RecordImage%1").arg(n)})
            delete findChild<QLabel*>(name, Qt::FindDirectChildrenOnly);
    RecordText = nullptr;
    RecordImage = nullptr;
    fCurrentTag = 0;
    fCurrentTop = 15;
    fCurrentLeft = 20;
    fbetweenCtrl = 5;
    fBetweenRecord = 30;
    fPoint = 3;
    LMPreviousState = -1;
}

void TLMFrm::closeEvent(QCloseEvent* event) {
    ResetForm();
    QWidget::closeEvent(event);
}

void TLMFrm::showEvent(QShowEvent* event) {
    // Centred on the screen's full geometry, not its work area, each time the window is shown.
    if (QScreen* s = screen()) move(s->geometry().center() - rect().center());
    QWidget::showEvent(event);
}
