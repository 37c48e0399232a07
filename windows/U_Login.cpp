/*
 * Implements the login window and the placement rules it relies on: where it opens, how a drag by
 * the title stays on screen, and which recovery address may be opened. A click on the login
 * button, or Enter in a filled box, runs LoginBtnClick. It sends USERAUTH and closes the dialog
 * with Accepted only after the server accepted. The close button ends the program. Through
 * fClosing, closeEvent refuses any close that neither of these started.
 */
#include "U_Login.h"

#include "QtClientUi.h"
#include "Skin.h"
#include "U_Sms.h"
#include "platform/CodePage.h"
#include "service/ClientUi.h"
#include "service/CriptString.h"
#include "service/SendRequest.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

using namespace platform::literals;

TLoginFrm* LoginFrm = nullptr;

// ScreenMonitors() is the call frame's (windows/U_CallFrame.cpp): one definition serves both.

TBounds LoginFormBounds(TSettingsIni* ini, const std::vector<TMonitor>& monitors) {
    // With settings, the stored button placement decides. Without them, PlaceFromButton gets no
    // top and no left and falls back as for missing values.
    if (ini) return LoadButtonPlacement(*ini, kLoginFrmWidth, kLoginFrmHeight, monitors).Bounds;
    return PlaceFromButton(std::nullopt, std::nullopt, kLoginFrmWidth, kLoginFrmHeight, monitors);
}

TBounds LoginDragBounds(const TBounds& window, QPoint startWindow, QPoint startCursor,
                        QPoint cursor, const std::vector<TMonitor>& monitors) {
    TBounds out = window;
    // The window moves by the cursor's travel since the press. Started at (100, 50) with the
    // cursor at (110, 55), and the cursor now at (310, 255), the window goes to (300, 250) before
    // the clamps below.
    const int top = startWindow.y() + cursor.y() - startCursor.y();
    const int left = startWindow.x() + cursor.x() - startCursor.x();
    out.Top = top;
    out.Left = left;
    // The monitor is chosen from where the window is now, not where the drag would put it. With no
    // monitors at all, the unclamped position is returned.
    const TMonitor* m = NearestMonitor(monitors, window);
    if (!m) return out;
    const TBounds& wa = m->WorkArea;
    // The bottom edge is checked first. A window taller than the work area therefore ends with its
    // bottom on the area's bottom and its top above the area.
    if (top + window.Height > wa.Bottom())
        out.Top = wa.Bottom() - window.Height;
    else if (top < wa.Top)
        out.Top = wa.Top;
    // Horizontally only the whole virtual desktop bounds the window, so a drag may carry it from
    // one monitor to another.
    const TBounds desk = VirtualDesktop(monitors);
    if (left + window.Width > desk.Right())
        out.Left = desk.Right() - window.Width;
    else if (left < desk.Left)
        out.Left = desk.Left;
    return out;
}

std::optional<QUrl> RecoveryURL(const QString& text) {
    // The address comes from a file anyone with the user's rights may edit, and the desktop
    // would run whatever handler a scheme names: only a web page is ever opened.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
    // Compared in lower case, so an address written with HTTPS in capitals passes as well.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

// The size may vary only between the minimum and maximum set here. FormCreate both places the
// window and builds every child, so the window is complete but hidden when the constructor
// returns.
TLoginFrm::TLoginFrm(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("Авторизация"));
    setMinimumSize(262, 147);
    setMaximumSize(278, 185);
    resize(kLoginFrmWidth, kLoginFrmHeight);
    FormCreate();
}

TLoginFrm::~TLoginFrm() {
    // Clears the global only while it still points here, so a newer window stored there is left
    // alone.
    if (LoginFrm == this) LoginFrm = nullptr;
}

void TLoginFrm::FormCreate() {
    // Placed from the settings before any child exists; the stored place does not depend on the
    // contents.
    const TBounds place = LoginFormBounds(SettingsIni.get(), ScreenMonitors());
    move(place.Left, place.Top);

    sPanel1 = new QFrame(this);
    // The layout manages only sPanel1. LoginFrame1 is a child of the dialog itself, placed by
    // coordinates and made after the panel, so it stacks above it.
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(sPanel1);
    sPanel1->setFont(SkinFontPt(8));
    SetSkinSection(sPanel1, QStringLiteral("smsform"));

    TitleLb = new QLabel(sPanel1);
    TitleLb->setTextFormat(Qt::PlainText);
    TitleLb->setFont(SkinFontPt(11));
    TitleLb->setStyleSheet(QStringLiteral("color: #385461;"));
    TitleLb->setText(QStringLiteral("Авторизация"));
    TitleLb->move(10, 5);
    TitleLb->setFixedWidth(218);
    TitleLb->adjustSize();
    // The title label is also the drag handle: eventFilter reacts only to this label's mouse
    // events.
    TitleLb->installEventFilter(this);

    LoginFrame1 = new TLoginFrame(this);
    LoginFrame1->setGeometry(9, 28, 252, 117);
    LoginFrame1->setAutoFillBackground(true);
    QPalette colour = LoginFrame1->palette();
    colour.setColor(QPalette::Window, QColor(0x67, 0x87, 0xA3));
    LoginFrame1->setPalette(colour);

    LoginBtn = new TExImageLoginBtn(LoginFrame1);
    LoginBtn->SetImages(LoginFrame1->ImageList1);
    LoginBtn->ShowPicture(0);
    LoginBtn->move(200, 13);
    // The button and EnterPressed (Enter in a filled box) both lead to the same LoginBtnClick, so
    // both paths keep the same checks.
    LoginBtn->OnClick = [this] { LoginBtnClick(); };

    SpeedButton4 = new QToolButton(sPanel1);
    SpeedButton4->setGeometry(243, 6, 18, 18);
    SpeedButton4->setFocusPolicy(Qt::NoFocus);
    SetSkinSection(SpeedButton4, QStringLiteral("speedbutton"));
    connect(SpeedButton4, &QToolButton::clicked, this, [this] { SpeedButton4Click(); });

    connect(LoginFrame1, &TLoginFrame::EnterPressed, this, [this] { LoginBtnClick(); });
    connect(LoginFrame1, &TLoginFrame::RecoveryClicked, this, [this] { RecoveryLinkClick(); });
}

bool TLoginFrm::ShowModal() {
    // Reset for each showing. The previous accepted login left fClosing true, which would
    // otherwise let the window manager close this showing.
    fClosing = false;
    DragActive = false;
    return exec() == QDialog::Accepted;
}

void TLoginFrm::LoginBtnClick() {
    const QString login = LoginFrame1->LogEd->text();
    const QString password = LoginFrame1->PassEd->text();
    // Empty boxes never reach the server; the message is all that happens.
    if (login.isEmpty() || password.isEmpty()) {
        GetClientUi().ShowOk(std::string("Заполните поля авторизации"_cp));
        return;
    }
    const std::string loginCp = ToCp1251(login);
    const std::string passwordCp = ToCp1251(password);
    // A refusal has been shown by the request itself; the boxes keep what was typed.
    if (!UserAuth(loginCp, passwordCp)) return;
    UserPassword.set(passwordCp);
    LoginID.set(loginCp);
    // Stored only after the server accepted, only with the box ticked and only when a settings
    // file exists. ShowLoginForm false makes later runs of FormShow decrypt these values instead
    // of showing the window.
    if (LoginFrame1->PassCheck->isChecked() && SettingsIni) {
        const TScramblerKey key = LoadScramblerKey(*SettingsIni);
        SettingsIni->WriteBool("login", "ShowLoginForm", false);
        SettingsIni->WriteString("login", "Password", Encrypt(passwordCp, key));
        SettingsIni->WriteString("login", "OskelID", Encrypt(loginCp, key));
    }
    // Marks this close as one that closeEvent lets through.
    fClosing = true;
    done(QDialog::Accepted);
}

void TLoginFrm::RecoveryLinkClick() {
    // The default page is the web root plus kForgetPath. A [login] URL replaces it. FollowWebRoot
    // and then RecoveryURL decide what is opened, and a rejected address does nothing, without a
    // message.
    const std::string page = WebRootURL + std::string(kForgetPath);
    const std::string stored = SettingsIni ? SettingsIni->ReadString("login", "URL", page) : page;
    const std::optional<QUrl> url = RecoveryURL(FromCp1251(FollowWebRoot(stored, kForgetPath)));
    if (!url) return;
    if (Hooks.OpenURL)
        Hooks.OpenURL(*url);
    else
        QDesktopServices::openUrl(*url);
}

void TLoginFrm::SpeedButton4Click() {
    // Code 2 of the icon operation hides the notification-area icon before the program ends.
    if (Hooks.Ic) Hooks.Ic(2, QIcon());
    // A bound Terminate ends the program its own way. Only when it is unbound does the window end
    // its showing and the event loop itself.
    if (Hooks.Terminate) {
        Hooks.Terminate();
        return;
    }
    // Only this program ends, and at once: the modal showing first, then the event loop.
    fClosing = true;
    done(QDialog::Rejected);
    QCoreApplication::exit(0);
}

bool TLoginFrm::eventFilter(QObject* watched, QEvent* event) {
    // Only the title's events are handled, and false is returned in every case, so the label still
    // gets each event as well.
    if (watched != TitleLb) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        // A drag starts only with a left press within the title's top 20 pixels; any other press
        // leaves the window where it is.
        if (e->button() == Qt::LeftButton && e->position().y() < 20) {
            DragActive = true;
            DragStartWindow = pos();
            DragStartCursor = e->globalPosition().toPoint();
        }
        return false;
    }
    case QEvent::MouseMove: {
        if (!DragActive) return false;
        auto* e = static_cast<QMouseEvent*>(event);
        // The current geometry goes in each time, so the nearest monitor follows the window as it
        // moves.
        const TBounds b =
            LoginDragBounds({x(), y(), width(), height()}, DragStartWindow, DragStartCursor,
                            e->globalPosition().toPoint(), ScreenMonitors());
        move(b.Left, b.Top);
        return false;
    }
    case QEvent::MouseButtonRelease:
        // Releasing any other button keeps the drag going.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) DragActive = false;
        return false;
    default:
        return false;
    }
}

void TLoginFrm::keyPressEvent(QKeyEvent* event) {
    // The window has no key handling of its own: Escape does not close it as a dialog would.
    QWidget::keyPressEvent(event);
}

void TLoginFrm::closeEvent(QCloseEvent* event) {
    // It closes only by a login or by ending the program, never from the window manager:
    // the login sequence waiting for it relies on credentials being set when it returns.
    if (fClosing)
        QDialog::closeEvent(event);
    else
        event->ignore();
}
