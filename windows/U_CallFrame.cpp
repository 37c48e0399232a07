#include "U_CallFrame.h"

#include "ImageButtons.h"
#include "Resources.h"
#include "Skin.h"
#include "U_MainGlobals.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "service/Chat.h"
#include "service/SendRequest.h"
#include "ui_U_CallFrame.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <algorithm>

std::uint8_t PartnerPresence = 0;

namespace {

const QColor kOfflineColour(163, 186, 205);
const QColor kAmberColour(249, 179, 12);
const QColor kOnlineColour(32, 184, 2);
const QColor kAwayColour(255, 116, 4);
const QColor kBusyColour(255, 1, 1);

struct TPresenceLook {
    const char* text;
    QColor colour;
    int state; // as SENDPARTNERSTATE reports it
};

TPresenceLook PresenceLook(int presence) {
    switch (presence) {
    case 0:
        return {"В сети", kOnlineColour, 1};
    case 1:
        return {"Отошел", kAwayColour, 3};
    default:
        return {"Занят", kBusyColour, 2};
    }
}

QString FromProtocol(const std::string& s) {
    return QString::fromStdString(platform::Cp1251ToUtf8(s));
}

TBounds ToBounds(const QRect& r) {
    return {r.left(), r.top(), r.width(), r.height()};
}

// The height of one line of a menu, by which the services menu is lifted per item.
int MenuBarHeight() {
    const QStyle* style = QApplication::style();
    return QFontMetrics(QApplication::font("QMenu")).height() +
           2 * style->pixelMetric(QStyle::PM_MenuBarVMargin) +
           2 * style->pixelMetric(QStyle::PM_MenuBarPanelWidth);
}

} // namespace

int TrayIconIndex(int view, int presence, bool messagesWaiting) {
    int plain = 0;
    if (view != -2 && view != 3) {
        switch (presence) {
        case 0:
            plain = 4;
            break;
        case 1:
            plain = 2;
            break;
        default:
            plain = 6;
            break;
        }
    }
    return plain + (messagesWaiting ? 1 : 0);
}

// Halves are taken of the monitor the window is on, not of the distance from the desktop's
// origin: on a monitor that does not start at 0 the latter would put every place in one half.
TServicesMenuPlace ServicesMenuPlace(const TBounds& window, const TBounds& workArea,
                                     QPoint buttonOrigin, QSize buttonSize, int menuBarHeight,
                                     int items) {
    TServicesMenuPlace place;
    place.AlignRight = window.Left > workArea.Left + (workArea.Width - window.Width) / 2;
    place.At = buttonOrigin + QPoint(buttonSize.width() / 2, buttonSize.height() / 2);
    if (window.Top > workArea.Top + (workArea.Height - window.Height) / 2)
        place.At.ry() -= menuBarHeight * items;
    return place;
}

std::vector<TMonitor> ScreenMonitors() {
    std::vector<TMonitor> monitors;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* s : QGuiApplication::screens())
        monitors.push_back(
            {ToBounds(s->geometry()), ToBounds(s->availableGeometry()), s == primary});
    return monitors;
}

QString CallTimeText(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    return QStringLiteral("%1:%2")
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

TCallFrame::TCallFrame(QWidget* parent) : QFrame(parent), ui(new Ui::TCallFrame) {
    ui->setupUi(this);
    Image1 = ui->Image1;
    WhoCallingLb = ui->WhoCallingLb;
    Label1 = ui->Label1;
    TimeLb = ui->TimeLb;
    CallStatusLb = ui->CallStatusLb;

    setFixedSize(252, 117);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(209, 216, 220));
    setPalette(pal);
    setFont(SkinFont(13));
    SetSkinSection(this, QStringLiteral("BOTTOMPANEL"));

    Image1->setPixmap(resources::LoadPicture(resources::CallFrameImage1));
    CallStatusLb->setFont(SkinFont(12, true));
    SetSkinSection(CallStatusLb, QStringLiteral("UNKNOWN"));
    CallStatusLb->installEventFilter(this);
    SetStrip(QString(), kOfflineColour);

    ImageList3 =
        TImageList::FromResource(resources::ImageListPrefix(resources::CallFrameImageList3));
    ImageList2 =
        TImageList::FromResource(resources::ImageListPrefix(resources::CallFrameImageList2));

    CallTimeTimer = new TTimer(this);
    CallTimeTimer->SetEnabled(false);
    CallTimeTimer->SetInterval(1000);
    CallTimeTimer->SetOnTimer([this] { CallTimeTimerTimer(); });
    CancelPhoneTimer = new TTimer(this);
    CancelPhoneTimer->SetEnabled(false);
    CancelPhoneTimer->SetInterval(3000);
    CancelPhoneTimer->SetOnTimer([this] { CancelPhoneTimerTimer(); });
}

TCallFrame::~TCallFrame() = default;

void TCallFrame::SetStrip(const QString& text, QColor colour) {
    CallStatusLb->setText(text);
    CallStatusLb->setStyleSheet(
        QStringLiteral("QLabel { background-color: %1; color: white; }").arg(colour.name()));
}

void TCallFrame::SetIcon(int index) {
    if (Hooks.Ic) Hooks.Ic(3, QIcon(ImageList2.Get(index)));
}

void TCallFrame::ShowButtonPicture(int index) {
    if (CallStateBtn) CallStateBtn->ShowPicture(index);
}

void TCallFrame::SetButtonHint(const QString& hint) {
    if (CallStateBtn) CallStateBtn->setToolTip(hint);
}

void TCallFrame::CallBtnView(int view) {
    if (Hooks.SetCallBtnView) Hooks.SetCallBtnView(view);
}

void TCallFrame::SetFrameView(int a) {
    if (a < -2 || a > 4) return;
    if (a != 2 && Hooks.DelayBar) Hooks.DelayBar(false);
    // Offline and connecting hold until the line is back: the idle view that a call's end
    // view would bring after its 3 seconds would offer calls over no connection.
    if (a < 0) CancelPhoneTimer->SetEnabled(false);
    switch (a) {
    case -2:
        CallState = -2;
        SetStrip(QStringLiteral("Связь недоступна"), kOfflineColour);
        SetIcon(TrayIconIndex(-2, PartnerPresence, false));
        ShowButtonPicture(0);
        if (Hooks.MessBtn) Hooks.MessBtn(0);
        CallBtnView(-1);
        break;
    case -1:
        CallState = -1;
        SetStrip(QStringLiteral("Соединение с сервером"), kAmberColour);
        SetButtonHint(QStringLiteral("Нажмите для отмены"));
        ShowButtonPicture(0);
        CallBtnView(-1);
        break;
    case 0: {
        CallState = 0;
        const TPresenceLook look = PresenceLook(PartnerPresence);
        SetStrip(QString::fromUtf8(look.text), look.colour);
        CallBtnView(0);
        SetIcon(TrayIconIndex(0, PartnerPresence, false));
        // A failed post changes nothing here: the presence shows all the same.
        SendPartnerState(look.state);
        ShowButtonPicture(4);
        TimeLb->hide();
        Label1->hide();
        WhoCallingLb->hide();
        CallTimeTimer->SetEnabled(false);
        SetButtonHint(QStringLiteral("Нажмите для выбора сервисов"));
        if (Hooks.MessBtn) Hooks.MessBtn(1);
        CallBtnView(0);
        break;
    }
    case 1: {
        // A new call: the reset of the previous call's end view must not land in it.
        CancelPhoneTimer->SetEnabled(false);
        CallState = 1;
        const TCallFrameSip sip = Hooks.SIP ? Hooks.SIP() : TCallFrameSip{};
        AbonentPhone = FromProtocol(sip.fPhone);
        SetStrip(QStringLiteral("Соединяю с ") + AbonentPhone, kAmberColour);
        break;
    }
    case 2: {
        CancelPhoneTimer->SetEnabled(false);
        if (Hooks.DelayBar) Hooks.DelayBar(true);
        const TCallFrameSip sip = Hooks.SIP ? Hooks.SIP() : TCallFrameSip{};
        AbonentPhone =
            FromProtocol(sip.fCallType == ctIN ? ExtractSipUser(sip.fCaller) : sip.fPhone);
        SetStrip(QStringLiteral("Разговор с ") + AbonentPhone, kOnlineColour);
        CallTime = minutes = hours = 0;
        fTalkStart = platform::GetTickCount();
        if (Hooks.CallTimeLb) Hooks.CallTimeLb(CallTimeText(0));
        CallTimeTimer->SetEnabled(true);
        CallState = 2;
        CallBtnView(2);
        break;
    }
    case 3:
        // The strip keeps what the caller wrote there, such as why the call failed.
        CallState = 3;
        CancelPhoneTimer->SetEnabled(true);
        break;
    case 4:
        CallState = 4;
        SetStrip(QStringLiteral("Разговор с ") + AbonentPhone + QStringLiteral(" окончен"),
                 kAmberColour);
        CallTimeTimer->SetEnabled(false);
        CancelPhoneTimer->SetEnabled(true);
        break;
    }
}

void TCallFrame::CallTimeTimerTimer() {
    const std::int64_t talked = (platform::GetTickCount() - fTalkStart) / 1000;
    CallTime = static_cast<int>(talked % 60);
    minutes = static_cast<int>((talked / 60) % 60);
    hours = static_cast<int>((talked / 3600) % 24);
    if (Hooks.CallTimeLb) Hooks.CallTimeLb(CallTimeText(talked));
}

void TCallFrame::CancelPhoneTimerTimer() {
    CancelPhoneTimer->SetEnabled(false);
    SetFrameView(0);
}

void TCallFrame::CallStatusLbClick() {
    if (CallState < 0 || CallState > 4) return;
    PartnerPresence = PartnerPresence >= 2 ? 0 : static_cast<std::uint8_t>(PartnerPresence + 1);
    if (CallState == 1 || CallState == 2) {
        // The call's view stays; the new presence shows once the frames are idle again.
        SendPartnerState(PresenceLook(PartnerPresence).state);
        return;
    }
    if (Hooks.SetFrameViewBoth)
        Hooks.SetFrameViewBoth(0);
    else
        SetFrameView(0);
}

void TCallFrame::ShowServicesMenu() {
    if (!CallStateBtn) return;
    const std::vector<TMonitor> monitors = ScreenMonitors();
    const TBounds window = ToBounds(this->window()->frameGeometry());
    const TMonitor* monitor = NearestMonitor(monitors, window);
    const TBounds workArea = monitor ? monitor->WorkArea : window;
    const int items = WithServices([](const std::vector<service>& s) {
        return std::min(static_cast<int>(s.size()), ServicesCount.load());
    });
    const TServicesMenuPlace place =
        ServicesMenuPlace(window, workArea, CallStateBtn->mapToGlobal(QPoint(0, 0)),
                          CallStateBtn->size(), MenuBarHeight(), items);
    if (Hooks.ServicePopUp) Hooks.ServicePopUp(place.At, place.AlignRight);
}

void TCallFrame::CallStateBtnClick() {
    if (!ActionType) {
        const int unseen = WithServices([](const std::vector<service>& s) {
            const int n = std::min(static_cast<int>(s.size()), ServicesCount.load());
            for (int i = 0; i < n; ++i)
                if (s[i].UnSeenMess) return i;
            return -1;
        });
        if (unseen >= 0 && Hooks.ShowUnseenService) Hooks.ShowUnseenService(unseen);
        return;
    }
    switch (CallState) {
    case -1:
        if (Hooks.CancelConnecting) Hooks.CancelConnecting();
        SetFrameView(-2);
        break;
    case 0:
        ShowServicesMenu();
        break;
    case 1:
    case 2: {
        const std::string id = Hooks.SIP ? Hooks.SIP().fXServiceID : std::string();
        const int index = WithServices([&id](const std::vector<service>& s) {
            const int n = std::min(static_cast<int>(s.size()), ServicesCount.load());
            for (int i = 0; i < n; ++i)
                if (s[i].IDSrvc == id) return i;
            return -1;
        });
        if (index >= 0 && Hooks.ButOnClick) Hooks.ButOnClick(index);
        break;
    }
    case 3:
    case 4:
        SetFrameView(0);
        CancelPhoneTimer->SetEnabled(false);
        break;
    default:
        break;
    }
}

void TCallFrame::CallStateBtnMouseDown(Qt::MouseButton) {
    if (static_cast<unsigned>(CallState) <= 3 && ActionType) ShowButtonPicture(6);
}

void TCallFrame::CallStateBtnMouseUp(Qt::MouseButton) {
    if (static_cast<unsigned>(CallState) <= 3 && ActionType) ShowButtonPicture(4);
}

bool TCallFrame::eventFilter(QObject* watched, QEvent* event) {
    // The strip takes its presses itself, so that they never reach the window beneath (where
    // a press near the top would start a drag).
    if (watched == CallStatusLb && event->type() == QEvent::MouseButtonPress) return true;
    if (watched == CallStatusLb && event->type() == QEvent::MouseButtonRelease) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && CallStatusLb->rect().contains(e->position().toPoint()))
            CallStatusLbClick();
        return true;
    }
    return QFrame::eventFilter(watched, event);
}
