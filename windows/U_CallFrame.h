#pragma once
// The frame that shows the line and the call: a coloured status strip, the call-state button's
// picture and hint, the notification-area icon and the talk time. The program has two of them
// (the main window's strip and the floating window's body), driven together; the user's
// presence lives here and is reported to the agent server whenever a frame shows the idle view.
#include "ImageList.h"
#include "TTimer.h"
#include "service/Params.h"
#include "telephony/SIP.h"

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPoint>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class TCallFrame;
}

// The user's presence: 0 online, 1 away, 2 busy. Set to online when the floating window is
// made; never stored.
extern std::uint8_t PartnerPresence;

// The notification-area icon of ImageList2 for a view, a presence and whether messages wait:
// the offline pair for views -2 and 3, else the presence's pair (away 2/3, online 4/5, busy
// 6/7); the second of a pair while messages wait.
int TrayIconIndex(int view, int presence, bool messagesWaiting);

// What the services menu of the call-state button needs: where it pops up and to which side
// it opens.
struct TServicesMenuPlace {
    QPoint At;
    bool AlignRight = false;
    bool operator==(const TServicesMenuPlace&) const = default;
};

// The menu opens to the right of the button's centre while the window lies in the left half of
// its monitor's work area, else to the left; in the lower half it is lifted by one menu-bar
// height per item, so that it stays on the screen.
TServicesMenuPlace ServicesMenuPlace(const TBounds& window, const TBounds& workArea,
                                     QPoint buttonOrigin, QSize buttonSize, int menuBarHeight,
                                     int items);

// The screens as the placement rules see them: each one's geometry and work area.
std::vector<TMonitor> ScreenMonitors();

// The "mm:ss" of the call-time label for the seconds talked; hours are counted but not shown.
QString CallTimeText(std::int64_t seconds);

// What the frame reads of the call in progress.
struct TCallFrameSip {
    std::string fPhone;  // the number dialled
    std::string fCaller; // the caller's SIP address of an incoming call
    TSIPCallType fCallType = ctOUT;
    std::string fXServiceID; // the service of the call
};

// The frame's calls into other windows. An unbound hook does nothing.
struct TCallFrameHooks {
    // MainFrm.Ic: 3 replaces the notification-area icon.
    std::function<void(int n, const QIcon& icon)> Ic;
    // SupportFrame1.SetCallBtnView.
    std::function<void(int view)> SetCallBtnView;
    // SupportFrame1.DelayBar shown (true) or hidden.
    std::function<void(bool visible)> DelayBar;
    // SupportFrame1.CallTimeLb's text.
    std::function<void(const QString& text)> CallTimeLb;
    // MainFrm.MessBtn shows this picture of MainFrm.ImageList8.
    std::function<void(int picture)> MessBtn;
    // SetFrameView on both frames, the main window's first; unbound: this frame only.
    std::function<void(int view)> SetFrameViewBoth;
    // The SIP client's fPhone, fCaller, fCallType and fXServiceID.
    std::function<TCallFrameSip()> SIP;
    // Main window shown, ServicesGrid.ButOnClick on this service, main window restored and
    // brought to the foreground (the service has unseen messages).
    std::function<void(int index)> ShowUnseenService;
    // ServicesGrid.ButOnClick on the call's service, then the main window restored.
    std::function<void(int index)> ButOnClick;
    // SIP.Cancel, RTCP.Leave, PCMA.Close of the main window.
    std::function<void()> CancelConnecting;
    // MainFrm.ServicePopUp filled with one item per service and popped up here.
    std::function<void(QPoint at, bool alignRight)> ServicePopUp;
};

class TCallFrame : public QFrame {
    Q_OBJECT
  public:
    explicit TCallFrame(QWidget* parent = nullptr);
    ~TCallFrame() override;

    // Shows view a: -2 offline, -1 connecting, 0 idle, 1 dialling, 2 talking, 3 call failed,
    // 4 call ended. Other values do nothing.
    void SetFrameView(int a);

    void CallTimeTimerTimer();
    void CancelPhoneTimerTimer();
    void CallStatusLbClick();
    // Handlers of the call-state button, bound by the floating window with its own frame.
    void CallStateBtnClick();
    void CallStateBtnMouseDown(Qt::MouseButton button);
    void CallStateBtnMouseUp(Qt::MouseButton button);

    TTimer* CallTimeTimer = nullptr;
    TTimer* CancelPhoneTimer = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* WhoCallingLb = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* TimeLb = nullptr;
    QLabel* CallStatusLb = nullptr;
    TImageList ImageList1;
    TImageList ImageList3; // call-state button: 0 offline, 4 normal, 6 pressed, 7 messages
    TImageList ImageList2; // notification-area icons, see TrayIconIndex

    QString AbonentPhone;
    int CallTime = 0;
    int minutes = 0;
    int hours = 0;
    int CallState = -1;
    bool ActionType = true;
    bool shine = false;

    TCallFrameHooks Hooks;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void SetStrip(const QString& text, QColor colour);
    void SetIcon(int index);
    void ShowButtonPicture(int index);
    void SetButtonHint(const QString& hint);
    void CallBtnView(int view);
    void ShowServicesMenu();

    std::unique_ptr<Ui::TCallFrame> ui;
    // The tick count when the talk began: the shown time is always counted from it, so a
    // tick that comes late never makes the time lag behind.
    std::uint32_t fTalkStart = 0;
};
