#include "U_RefuseAcceptCallFrm.h"

#include "ui_U_RefuseAcceptCallFrm.h"
#include "windows/Resources.h"
#include "windows/Skin.h"
#include "windows/SoundChannel.h"

#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QWindow>

TRefuseAcceptCallFrm* RefuseAcceptCallFrm = nullptr;
TAcceptCallBtn* AcceptCallBtn = nullptr;
TRefuseCallBtn* RefuseCallBtn = nullptr;

TRefuseAcceptCallFrm::TRefuseAcceptCallFrm(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TRefuseAcceptCallFrm>()) {
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    SetSkinSection(this, QStringLiteral("ACEPTCALLFORM"));
    WhoCallingLb = ui->WhoCallingLb;
    Image1 = ui->Image1;
    CallerServiceLb = ui->CallerServiceLb;
    CallerOrganizationLb = ui->CallerOrganizationLb;
    CallerFIOLb = ui->CallerFIOLb;
    sLabel1 = ui->sLabel1;

    WhoCallingLb->setFont(SkinFont(13, true));
    CallerServiceLb->setFont(SkinFont(12));
    CallerServiceLb->setStyleSheet(
        QStringLiteral("color: palette(link); background: transparent;"));
    CallerOrganizationLb->setFont(SkinFont(12));
    CallerFIOLb->setFont(SkinFont(13, true));
    sLabel1->setFont(SkinFont(13, true));

    // Only the card of the background shows: the rest of the rectangle is cut away, so the
    // window takes the picture's shape.
    const QPixmap background = resources::LoadPicture(resources::RefuseAcceptCallFrmImage1);
    Image1->setPixmap(background);
    Image1->lower();
    const QImage shape = resources::LoadPicture(resources::RefuseAcceptCallFrmImage1Mask).toImage();
    if (!shape.isNull()) {
        QBitmap mask = QBitmap::fromImage(shape.convertToFormat(QImage::Format_Mono));
        // The picture lies one pixel to the left, as the background does.
        QRegion region(mask);
        region.translate(Image1->x(), Image1->y());
        setMask(region);
    }

    ImageList1 = TImageList::FromResource(
        resources::ImageListPrefix(resources::RefuseAcceptCallFrmImageList1));
    ImageList2 = TImageList::FromResource(
        resources::ImageListPrefix(resources::RefuseAcceptCallFrmImageList2));

    AcceptCallBtn = new TAcceptCallBtn(this);
    AcceptCallBtn->setObjectName(QStringLiteral("AcceptCallBtn"));
    AcceptCallBtn->SetImages(ImageList1);
    AcceptCallBtn->move(122, 108);
    AcceptCallBtn->ShowPicture(0);
    AcceptCallBtn->raise();
    AcceptCallBtn->OnClick = [this] { AcceptCallBtnClick(); };

    RefuseCallBtn = new TRefuseCallBtn(this);
    RefuseCallBtn->setObjectName(QStringLiteral("RefuseCallBtn"));
    RefuseCallBtn->SetImages(ImageList2);
    RefuseCallBtn->move(203, 123);
    RefuseCallBtn->ShowPicture(0);
    RefuseCallBtn->raise();
    RefuseCallBtn->OnClick = [this] { RefuseCallBtnClick(); };
}

TRefuseAcceptCallFrm::~TRefuseAcceptCallFrm() {
    if (fRinging) SoundChannel().Stop();
    if (RefuseAcceptCallFrm == this) RefuseAcceptCallFrm = nullptr;
    if (AcceptCallBtn && AcceptCallBtn->parent() == this) AcceptCallBtn = nullptr;
    if (RefuseCallBtn && RefuseCallBtn->parent() == this) RefuseCallBtn = nullptr;
}

void TRefuseAcceptCallFrm::StayAboveModal() {
    QWindow* window = windowHandle();
    if (!window) return;
    QWindow* modal = QGuiApplication::modalWindow();
    if (modal == window) modal = nullptr;
    if (window->transientParent() != modal) window->setTransientParent(modal);
}

bool TRefuseAcceptCallFrm::event(QEvent* event) {
    // A modal window opened while the call rings: the ring stays answerable over it, and in
    // front of it.
    if (event->type() == QEvent::WindowBlocked && isVisible()) {
        StayAboveModal();
        RaiseLater();
    }
    return QWidget::event(event);
}

void TRefuseAcceptCallFrm::RaiseLater() {
    QTimer::singleShot(0, this, [this] {
        if (isVisible()) raise();
    });
}

bool TRefuseAcceptCallFrm::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWindowType() || watched == windowHandle()) return false;
    auto* window = static_cast<QWindow*>(watched);
    // A click on another of the program's windows has the window manager raise that window,
    // a box over the middle of the screen too: the ring goes back in front, where its buttons
    // stay reachable until the call is dealt with. Menus stay above it.
    if (event->type() == QEvent::MouseButtonPress && window->type() != Qt::Popup) RaiseLater();
    // The modal window it rang over has closed, and an older one (the settings window under a
    // box) still waits: that one would block the ring now, though the window system is not
    // told so.
    if (event->type() == QEvent::Hide && windowHandle() &&
        window == windowHandle()->transientParent()) {
        StayAboveModal();
        RaiseLater();
    }
    return false;
}

void TRefuseAcceptCallFrm::showEvent(QShowEvent* event) {
    // Before the window system shows it, so that the ring opens answerable and above a box or
    // the settings window that waits.
    if (!event->spontaneous()) {
        StayAboveModal();
        qApp->installEventFilter(this);
    }
    QWidget::showEvent(event);
    if (event->spontaneous() || fRinging) return;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->geometry();
        move(r.x() + (r.width() - width()) / 2, r.y() + (r.height() - height()) / 2);
    }
    // A new call: nothing of an earlier caller is shown until this call's own lookup answers.
    CallerFIOLb->clear();
    CallerOrganizationLb->clear();
    CallerServiceLb->clear();
    fRinging = true;
    SoundChannel().Play(QString::fromLatin1(resources::INCALL), true);
}

void TRefuseAcceptCallFrm::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    qApp->removeEventFilter(this);
    QWindow* window = windowHandle();
    if (!window || !window->transientParent()) return;
    window->setTransientParent(nullptr);
    // The modal window that waited behind the ring takes the keyboard back (Escape still
    // closes the settings window), not whatever window the system picks next; but only from
    // the program itself, never from another program the user has gone on to.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    } else if (QWindow* other = QGuiApplication::modalWindow()) {
        other->requestActivate();
    }
}

void TRefuseAcceptCallFrm::closeEvent(QCloseEvent* event) {
    // Closed by the window manager (Alt+F4 and the like) while the call still rings: the
    // caller is told no, rather than left ringing with nobody to answer.
    if (!fHandled && fRinging) Refuse();
    if (fRinging) SoundChannel().Stop();
    fRinging = false;
    CallerFIOLb->clear();
    CallerOrganizationLb->clear();
    CallerServiceLb->clear();
    event->accept();
}

void TRefuseAcceptCallFrm::CloseHandled() {
    fHandled = true;
    close();
    fHandled = false;
}

void TRefuseAcceptCallFrm::AcceptCallBtnClick() {
    if (Hooks.AnswerCall) Hooks.AnswerCall();
    CloseHandled();
}

void TRefuseAcceptCallFrm::Refuse() {
    if (Hooks.RefuseCall) Hooks.RefuseCall();
    if (Hooks.Leave) Hooks.Leave();
    if (Hooks.Close) Hooks.Close();
}

void TRefuseAcceptCallFrm::RefuseCallBtnClick() {
    Refuse();
    CloseHandled();
}

void TRefuseAcceptCallFrm::ShowCallerInfo(const QString& fio, const QString& organization) {
    // Looked up for no call on screen: an outgoing call's ringing, or a caller who has hung up.
    if (!fRinging) return;
    CallerFIOLb->setText(fio);
    CallerOrganizationLb->setText(organization);
}

void TRefuseAcceptCallFrm::CallerCancelled() {
    CloseHandled();
}
