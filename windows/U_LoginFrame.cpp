#include "U_LoginFrame.h"

#include "Resources.h"
#include "Skin.h"
#include "ui_U_LoginFrame.h"

#include <QKeyEvent>
#include <QMouseEvent>

TLoginFrame::TLoginFrame(QWidget* parent)
    : QFrame(parent), ui(std::make_unique<Ui::TLoginFrame>()) {
    ui->setupUi(this);
    Image1 = ui->Image1;
    sLabel1 = ui->sLabel1;
    LogEd = ui->LogEd;
    sLabel3 = ui->sLabel3;
    PassEd = ui->PassEd;
    sLabel2 = ui->sLabel2;
    PassCheck = ui->PassCheck;
    PassCheckLabel = ui->PassCheckLabel;
    WindowsCheck = ui->WindowsCheck;
    WindowsCheckLabel = ui->WindowsCheckLabel;

    setFont(SkinFontPt(8));
    ImageList1 =
        TImageList::FromResource(resources::ImageListPrefix(resources::LoginFrameImageList1));
    // A missing picture leaves the background to the frame's colour; the window works the same.
    const QPixmap background = resources::LoadPicture(resources::LoginFrameImage1);
    if (!background.isNull()) Image1->setPixmap(background);
    Image1->lower();

    QFont link = font();
    link.setUnderline(true);
    sLabel2->setFont(link);
    WindowsCheckLabel->setStyleSheet(QStringLiteral("color: grey;"));
    for (QLabel* l : {sLabel1, sLabel3, sLabel2, PassCheckLabel, WindowsCheckLabel}) {
        l->setTextFormat(Qt::PlainText);
        l->adjustSize();
    }

    LogEd->installEventFilter(this);
    PassEd->installEventFilter(this);
    sLabel2->installEventFilter(this);
    PassCheckLabel->installEventFilter(this);
}

TLoginFrame::~TLoginFrame() = default;

bool TLoginFrame::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Only the box that has the focus is looked at here; the login button checks both.
        auto* box = qobject_cast<QLineEdit*>(watched);
        auto* e = static_cast<QKeyEvent*>(event);
        if (box && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
            if (!box->text().isEmpty()) emit EnterPressed();
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonPress:
        // Any button on the caption ticks or clears the box beside it, as a click on the box.
        if (watched == PassCheckLabel) {
            PassCheck->toggle();
            return true;
        }
        return false;
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (watched == sLabel2 && e->button() == Qt::LeftButton &&
            sLabel2->rect().contains(e->position().toPoint())) {
            emit RecoveryClicked();
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}
