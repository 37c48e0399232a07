#pragma once
// The main window: it owns the telephony objects and the session's timers, runs the login
// sequence, keeps the connection up, and holds the other windows together through the hooks
// that the main block binds. The services column and the content column are its layout; the
// frames of the other windows sit on the panels it gives them.
#include "service/Params.h"
#include "service/Statistics.h"
#include "support/RemoteConnections.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/SIP.h"
#include "telephony/STUN.h"
#include "windows/TTimer.h"
#include "windows/U_MainCalls.h"
#include "windows/U_MainGlobals.h"
#include "windows/U_MainRemote.h"
#include "windows/U_MainSession.h"
#include "windows/U_SpecialistFrame.h"

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace Ui {
class TMainFrm;
}

class QMenu;
class QAction;
class QSystemTrayIcon;
class QLabel;
class QFrame;
class QSplitter;
class QTextEdit;
class TCLStringGrid;
class TAllSpecialistsFrame;
class TFiltersFrame;
class TExImageMessBtn;
class TSmsFrm;
class TCallFrame;
class TSupportFrame;
class TServicesFrame;
class TMainLayout;
class TConversation;

// What the main window asks of the other windows. Each hook is named after the operation it
// reaches; an unbound hook does nothing and reads as the neutral value.
struct TMainFrmHooks {
    // The main window's call frame / the floating window's call frame: SetFrameView.
    std::function<void(int view)> SetFrameView;
    std::function<void(int view)> ButtonSetFrameView;
    // The floating window's call frame's CallState (-2 offline); reads -1 when unbound.
    std::function<int()> ButtonCallState;
    // Both call frames' CallStatusLb, plain text.
    std::function<void(const QString& text)> SetCallStatusText;
    // The main window's call frame: ActionType.
    std::function<void(bool)> SetActionType;
    // The login window: whether it is visible, brought to the front, shown modally (true once
    // its own USERAUTH went through; false when the program is ending), its fields for the
    // next login and the state of its remember box (PassCheck).
    std::function<bool()> LoginFrmVisible;
    std::function<void()> LoginFrmToFront;
    std::function<bool()> ShowLoginForm;
    std::function<void(bool remember, const QString& login, const QString& password)>
        SetLoginFields;
    std::function<bool()> PassCheck;
    // The floating window: shown, closed, hidden or brought back at the windowing level.
    std::function<void()> ShowButtonFrm;
    std::function<void()> CloseButtonFrm;
    std::function<void(bool hidden)> SetButtonFrmHidden;
    // The floating window's TitleLb, plain text.
    std::function<void(const QString& text)> SetTitleLb;
    // The support card: partner labels, SetCallBtnView, the call button's Enabled.
    std::function<void(const TPartnerInfo& partner)> SetPartnerLabels;
    std::function<void(int view)> SetCallBtnView;
    std::function<void(bool enabled)> SetCallBtnEnabled;
    // The services list: whether it exists, made on ServicesFrame1, brought in line with the
    // services after a USERAUTH, freed at log-out.
    std::function<bool()> ServicesGridExists;
    std::function<void()> CreateServicesGrid;
    std::function<void()> RebuildServicesGrid;
    std::function<void()> FreeServicesGrid;
    // The settings window's device lists (WaveOutList, WaveInList).
    std::function<void(const std::vector<std::string>& out, const std::vector<std::string>& in)>
        SetDeviceLists;
    // Resize handlers of frames on the main window, run once after a login.
    std::function<void()> FramesResize;
    // The connection diagnostics offered when the computer is offline.
    std::function<void()> ShowDiagnostics;
    // The update check of the start. The set-up calls it, so the main block binds it before
    // the set-up runs (BindWindows leaves it alone). False: this copy leaves at once.
    std::function<bool()> CheckForUpdates;
    // The incoming-call window: shown (its ring starts), closed, the caller's labels.
    std::function<void()> ShowIncomingCall;
    std::function<void()> CloseIncomingCall;
    std::function<void(const QString& fio, const QString& organisation)> SetCallerInfo;
    // The support card's delay bar position.
    std::function<void(int position)> DelayBarPosition;
    // The messages of a finished fetch are in the services.
    std::function<void()> WMMessagesLoaded;
    // Whether the computer is online (IsInternetConnected when unbound).
    std::function<bool()> IsInternetConnected;
    // The settings window changed the remote-access program.
    std::function<void()> RemoteTypeChanged;
};

// Where the program's parts are found besides their defaults, for a run against another
// service or a test: the settings folder (ProgramFolder() when empty).
struct TMainFrmPaths {
    std::filesystem::path SettingsFolder;
};

class TMainFrm : public QMainWindow {
    Q_OBJECT
  public:
    explicit TMainFrm(QWidget* parent = nullptr, TMainFrmPaths paths = {});
    ~TMainFrm() override;

    // The set-up; the main block runs it right after making the window.
    void FormCreate();
    // The login sequence: at start, after a reconnect and after a log-out.
    void FormShow();
    void FormActivate();
    void FormHide();
    // Program end: the session is left and the layout saved (also run by the destructor).
    void FormDestroy();

    // The notification-area icon: 1 add, 2 remove, 3 replace.
    void Ic(int n, const QIcon& icon);

    void ConnectTimerTimer();
    void SpeedButton2Click();
    void RegisterTimerTimer();
    void ConformRegTimer();
    void MessTimerTimer();

    // Tray menu: "Развернуть", "Завершить сеанс", "Закрыть программу".
    void N2Click();
    void N3Click();
    void N1Click();
    // The icon's left click.
    void TrayIconClick();

    // Both call frames to a view, the main window's first.
    void SetBothFrames(int view);
    // Binds every hook of every window to the real objects (the windows exist by now).
    void BindWindows();

    // The call handling: SIP steps, media, codec events, captured audio.
    TMainCalls Calls;
    // The supervision of the session: timers, reconnect, log-out, exit, signals.
    TMainSession Session{*this};

    // Whether a login sequence is running (its nested waits must not start another), and how
    // many have begun.
    bool InFormShow() const { return fInFormShow; }
    int LoginSequences() const { return fLoginSequences; }
    // The view both call frames were last given (the floating window's CallState once bound).
    int FrameView() const;
    // Ends the program: every wait of the login sequence returns and the event loop ends.
    void Terminate();
    bool Ending() const { return fEnding; }
    // The splash time, shortened by tests only.
    int SplashMs = 5000;

    TMainFrmHooks Hooks;

    // The fields of the set-up, in their order.
    std::unique_ptr<TSTUNClient> STUN;
    bool FirstResize = false;
    std::uint8_t RemoteType = 0;
    TServicesFrame* ServicesFrame1 = nullptr;
    bool FShutDown = false;
    TCallFrame* CallFrame1 = nullptr;
    QWidget* sCityRingButton = nullptr;
    QLabel* sIconCityRingButton = nullptr;
    QLabel* sTitleCityRingButton = nullptr;
    QWidget* sMessButton = nullptr;
    TExImageMessBtn* MessBtn = nullptr;
    QLabel* sIconMessButton = nullptr;
    QLabel* sTitleMessButton = nullptr;
    std::unique_ptr<TSIPClient> SIP;
    std::unique_ptr<TCodec> PCMA;
    std::unique_ptr<TRTCPClient> RTCP;
    std::unique_ptr<TRTPClient> RTP;
    std::unique_ptr<TRemoteConnection> tmviewer; // made by the first login
    bool TrayClick = false;
    bool RestoreFromtray = false;
    std::unique_ptr<TCallStatistic> CallStatistic;

    TTimer* ConnectTimer = nullptr;
    TTimer* RegisterTimer = nullptr;
    TTimer* ConformReg = nullptr;
    TTimer* MessTimer = nullptr;

    // Panels the other frames sit on, and the conversation part of the content column.
    QWidget* sPanelServices = nullptr;
    QWidget* sPanelContent = nullptr;
    QWidget* sSpecialists = nullptr;
    QWidget* sDialogs = nullptr;
    QWidget* sTopContent = nullptr;
    QWidget* sBottomContent = nullptr;
    QSplitter* sSplitter1 = nullptr;
    QSplitter* sSplitter2 = nullptr;
    QSplitter* sSplitter3 = nullptr;
    TSupportFrame* SupportFrame1 = nullptr;
    TSpecialistFrame* SpecialistFrame1 = nullptr;
    TAllSpecialistsFrame* AllSpecialistsFrame1 = nullptr;
    TFiltersFrame* FiltersFrame1 = nullptr;
    TCLStringGrid* DialogRE = nullptr;
    // Separators at the text column's left and right edges, over the grid.
    QFrame* Line1 = nullptr;
    QFrame* Line2 = nullptr;
    QTextEdit* EnterRE = nullptr;
    // The conversation shown in DialogRE, its editor and the message worker.
    std::unique_ptr<TConversation> Conversation;

    QSystemTrayIcon* TrayIcon = nullptr;
    QMenu* TrayPopUp = nullptr;
    QAction* N2 = nullptr;
    QAction* N3 = nullptr;
    QAction* N1 = nullptr;

    // Remote access (U_MainRemote.cpp): the holder made once at the first login, made anew
    // by the password strip's refresh, the settings and the reconnect, freed at the end with
    // every program it started; the events of both programs.
    void RemoteCreate();
    void RemoteRefresh();
    void RemoteFree();
    TRemoteEvents RemoteStatus;

    // The layout rules of the panels and splitters.
    TMainLayout* Layout = nullptr;
    // The service action of a menu item: the main window shows the service that the item
    // names, when it is still in the list.
    void PopupMenuItemsClick(const QAction* item);
    // The settings window's hooks, bound to the codec facade, the SIP client and the rest.
    void BindSettings();

    // The SIP server's port and the two STUN servers, from the settings.
    std::uint16_t SipServerPort() const;

  signals:
    void Ended();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

  private:
    friend class TMainSession;
    void BuildLayout();
    void BindCalls();
    void BindRemote();
    void RemoteMake();
    TRemoteWindow RemoteWindow();
    void ApplyWindowState();
    void SaveWindowState(bool exiting);
    void StartMessagesThread();
    void StopMessagesThread();
    // Waits ms on a local loop; false when the program is ending meanwhile.
    bool LocalWait(int ms);
    bool Confirm(const QString& text);
    bool Online();

    Ui::TMainFrm* ui;
    TMainFrmPaths fPaths;
    std::unique_ptr<TSmsFrm> fSms; // when the set-up made the message window
    bool fInFormShow = false;
    // A log-out came while a login sequence ran: a new one follows when it has stopped.
    bool fLoginAfterSequence = false;
    // Whether a GETDATE ever answered: until then the local clock stands in for the server's.
    bool fServerTimeKnown = false;
    bool fEnding = false;
    bool fDestroyed = false;
    int fLoginSequences = 0;
    int fFrameView = -1;
};

// The one main window.
extern TMainFrm* MainFrm;

// Stored splitter positions.
extern int SplitterPos;
extern double Splitter2Pos;
extern int Splitter3Pos;
extern bool HiddenByClose;
extern bool LogoutDone;
extern bool RememberLogin;

// The caption after a login: "Client ID " AgentID, the three name fields, the organisation.
QString MainCaption(const std::string& agentID, const TUserProfile& profile);
// The host part of HTTPHOST for the SIP headers: without "http://", then without "www."
// (both compared without regard to case).
std::string XHostOf(std::string host);
