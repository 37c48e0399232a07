/*
 * Builds and drives the main window. The constructor makes the timers, all off, and the tray menu.
 * FormCreate builds the panels, reads the settings and makes the SIP, RTP, RTCP, codec and STUN
 * objects, and only then switches the timers on. FormShow runs the login sequence: credentials,
 * USERAUTH, splash, profile, services and messages. Most work goes to the shared Session and Calls
 * objects, and the other windows are reached through std::function hooks. BindCalls ties the call
 * handling to those hooks, and BindWindows binds the hooks to the floating, login, incoming-call
 * and support windows. FormDestroy tears it all down once.
 */
#include "U_Main.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"
#include "platform/Wave.h"
#include "service/Chat.h"
#include "service/ClientUi.h"
#include "service/CriptString.h"
#include "service/Presence.h"
#include "service/SendRequest.h"
#include "ui_U_Main.h"
#include "windows/Dispatch.h"
#include "windows/ImageButtons.h"
#include "windows/ImageList.h"
#include "windows/QtClientUi.h"
#include "windows/Resources.h"
#include "windows/Skin.h"
#include "windows/UTCLStringGrid.h"
#include "windows/U_AllSpecialistsFrame.h"
#include "windows/U_Button.h"
#include "windows/U_CallFrame.h"
#include "windows/U_Conversation.h"
#include "windows/U_Diagnostic.h"
#include "windows/U_FiltersFrame.h"
#include "windows/U_Login.h"
#include "windows/U_LoginFrame.h"
#include "windows/U_MainLayout.h"
#include "windows/U_RefuseAcceptCallFrm.h"
#include "windows/U_ServicesFrame.h"
#include "windows/U_Settings.h"
#include "windows/U_Sms.h"
#include "windows/U_SupportFrame.h"
#include "windows/U_UpdateFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QVBoxLayout>
#include <arpa/inet.h>
#include <cmath>
#include <fstream>

#ifndef KALVO_VERSION
// The value ClientVersion gets when the build defines no KALVO_VERSION.
#define KALVO_VERSION "3.0.0.0"
#endif

TMainFrm* MainFrm = nullptr;
// Splitter defaults. ApplyWindowState replaces them from the settings, and SaveWindowState writes
// them back.
int SplitterPos = 300;
double Splitter2Pos = 0.3357;
int Splitter3Pos = 99;
// True after the close box hid the window to the notification area. Minimising the window, or
// closing it where there is no notification area, makes it false.
bool HiddenByClose = false;
bool LogoutDone = false;
bool RememberLogin = false;

using platform::Quietly;

namespace {

// Keeps a child docked to the bottom edge of its parent, across the parent's whole width.
class TDockBottom : public QObject {
  public:
    // Places the child at once and again after each resize of the parent. The filter is owned by
    // the parent, so it goes away with it.
    TDockBottom(QWidget* parent, QWidget* child) : QObject(parent), fChild(child) {
        parent->installEventFilter(this);
        Place(parent);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) Place(static_cast<QWidget*>(watched));
        // Returns false: the parent still handles its own resize as usual.
        return false;
    }

  private:
    void Place(QWidget* parent) {
        // A 300×21 parent with a 16-tall child gives the child the geometry (0, 5, 300, 16).
        fChild->setGeometry(0, parent->height() - fChild->height(), parent->width(),
                            fChild->height());
    }
    QWidget* fChild;
};

const char kTitle[] = "Зельвано";

// Default STUN servers; Oskel.ini names others (an empty name asks nobody).
const char kDefaultStun1[] = "stun.sipgate.net";
const char kDefaultStun2[] = "stun.ekiga.net";

// Compares byte by byte with ASCII case folding; a prefix longer than the string never matches.
bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

// Joins the ID, the three names and the organisation in brackets with single spaces, then converts
// from cp1251. Empty name parts leave double spaces behind.
QString MainCaption(const std::string& agentID, const TUserProfile& p) {
    std::string s = "Client ID " + agentID + " " + p.Surname + " " + p.GivenName + " " +
                    p.Patronymic + " (" + p.Organization + ")";
    return FromCp1251(s);
}

std::string XHostOf(std::string host) {
    if (StartsWithNoCase(host, "http://")) host.erase(0, 7);
    if (StartsWithNoCase(host, "www.")) host.erase(0, 4);
    return host;
}

TMainFrm::TMainFrm(QWidget* parent, TMainFrmPaths paths)
    : QMainWindow(parent), ui(new Ui::TMainFrm), fPaths(std::move(paths)) {
    ui->setupUi(this);
    // Closing this window does not count toward quitting when the last window closes; closeEvent
    // hides it instead.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto timer = [this](int ms, std::function<void()> handler) {
        auto* t = new TTimer(this);
        // Switched on by the set-up once the objects they use exist.
        t->SetEnabled(false);
        t->SetInterval(ms);
        t->SetOnTimer(std::move(handler));
        return t;
    };
    // Intervals in milliseconds: the connection check every 5 s, RegisterTimerTimer hourly,
    // ConformRegTimer every 30 s and the message poll every 3333 ms.
    ConnectTimer = timer(5000, [this] { ConnectTimerTimer(); });
    RegisterTimer = timer(3600000, [this] { RegisterTimerTimer(); });
    ConformReg = timer(30000, [this] { ConformRegTimer(); });
    MessTimer = timer(3333, [this] { MessTimerTimer(); });

    // The notification-area menu. Ic(1) hands it to the tray icon once that icon is made.
    TrayPopUp = new QMenu(this);
    N2 = TrayPopUp->addAction(QStringLiteral("Развернуть"));
    N3 = TrayPopUp->addAction(QStringLiteral("Завершить сеанс"));
    N1 = TrayPopUp->addAction(QStringLiteral("Закрыть программу"));
    connect(N2, &QAction::triggered, this, [this] { N2Click(); });
    connect(N3, &QAction::triggered, this, [this] { N3Click(); });
    connect(N1, &QAction::triggered, this, [this] { N1Click(); });
}

// FormDestroy runs first, while ui's widgets and the timers still exist. The message window is
// shut down last, and the global is cleared only when it is this window's own.
TMainFrm::~TMainFrm() {
    FormDestroy();
    delete ui;
    if (MainFrm == this) MainFrm = nullptr;
    if (fSms) {
        fSms->Shutdown();
        if (SmsFrm == fSms.get()) SmsFrm = nullptr;
    }
}

// [general] SipPort, kept only within 1..65535. A stored 0, a negative number or 70000 all give
// kSIPPort.
std::uint16_t TMainFrm::SipServerPort() const {
    std::int32_t port =
        SettingsIni ? SettingsIni->ReadInteger("general", "SipPort", kSIPPort) : kSIPPort;
    return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : kSIPPort;
}

// Takes the designer's splitters and panels, then adds by code the call strip, the services list
// and its two buttons, the support and specialist frames, the filters, the conversation grid and
// the send button. A TConversation then ties the grid, the editor and the button together.
void TMainFrm::BuildLayout() {
    sSplitter1 = ui->sSplitter1;
    sSplitter2 = ui->sSplitter2;
    sSplitter3 = ui->sSplitter3;
    sPanelServices = ui->sPanelServices;
    // sPanelContent and sDialogs are further names for sSplitter2 and sSplitter3.
    sPanelContent = ui->sSplitter2;
    sSpecialists = ui->sSpecialists;
    sDialogs = ui->sSplitter3;
    sTopContent = ui->sTopContent;
    sBottomContent = ui->sBottomContent;
    EnterRE = ui->EnterRE;
    SetSkinSection(sSplitter1, QStringLiteral("splitter"));
    SetSkinSection(sSplitter2, QStringLiteral("SPLITTERVERT"));
    SetSkinSection(sSplitter3, QStringLiteral("SPLITTERVERT"));

    // Services column: the call-state strip, the list, and the two buttons at the bottom.
    auto* services = static_cast<QVBoxLayout*>(sPanelServices->layout());
    CallFrame1 = new TCallFrame(sPanelServices);
    CallFrame1->setObjectName(QStringLiteral("CallFrame1"));
    CallFrame1->setFixedHeight(21);
    CallFrame1->Image1->hide();
    // Only the status strip shows in this 21-pixel strip: docked to the frame's bottom edge,
    // across its whole width.
    new TDockBottom(CallFrame1, CallFrame1->CallStatusLb);
    CallFrame1->ActionType = true;
    // Bound here only when nothing bound it before; a hook set in advance stays.
    if (!Hooks.SetFrameView)
        Hooks.SetFrameView = [this](int view) { CallFrame1->SetFrameView(view); };
    // The floating window's button takes this place once that window exists.
    auto* stateBtn = new TExImage([this] { return CallFrame1->CallState; }, CallFrame1);
    // A 1×1 placeholder, kept as CallStateBtn until the floating window's button replaces it.
    stateBtn->setGeometry(85, 7, 1, 1);
    stateBtn->setProperty("tag", 0);
    CallStateBtn = stateBtn;
    // Scrolls vertically with its bar showing once the services outgrow the column, so that
    // a long list is seen to go on.
    ServicesFrame1 = new TServicesFrame(sPanelServices);
    ServicesFrame1->setObjectName(QStringLiteral("ServicesFrame1"));
    services->addWidget(CallFrame1);
    services->addWidget(ServicesFrame1, 1);
    // Picture 0 of this list is the city-call button's icon and picture 1 the messages button's.
    TImageList icons =
        TImageList::FromResource(resources::ImageListPrefix(resources::MainFrmImageList6));
    // Builds one 50-pixel service button: a skinned panel with an icon and a title. The panel, the
    // icon and the title all carry the same tag, -1 for city calls and -2 for messages.
    auto button = [&](QWidget*& panel, QLabel*& icon, QLabel*& title, int tag, int picture,
                      int iconTop, const QString& caption, const QString& name) {
        panel = new QWidget(sPanelServices);
        panel->setObjectName(name);
        panel->setFixedHeight(50);
        panel->setProperty("tag", tag);
        SetSkinSection(panel, QStringLiteral("SrvButton"));
        icon = new QLabel(panel);
        icon->move(7, iconTop);
        icon->setPixmap(icons.Get(picture));
        icon->setProperty("tag", tag);
        title = new QLabel(caption, panel);
        title->move(40, 13);
        title->setFont(SkinFontPt(13));
        title->setStyleSheet(QStringLiteral("color: #386077;"));
        title->setProperty("tag", tag);
        services->addWidget(panel);
    };
    button(sCityRingButton, sIconCityRingButton, sTitleCityRingButton, -1, 0, 10,
           QStringLiteral("Звонки в город"), QStringLiteral("sCityRingButton"));
    // One pixel between the two buttons.
    services->addSpacing(1);
    button(sMessButton, sIconMessButton, sTitleMessButton, -2, 1, 12, QStringLiteral("Сообщения"),
           QStringLiteral("sMessButton"));

    // Content column: the support card, the remote-access panel and the specialists above;
    // the filters, the conversation and the editor below.
    // Placed by coordinates (TMainLayout::sSpecsResize): a short content column cuts the
    // strips off at the bottom, never pushes them over the support card.
    SupportFrame1 = new TSupportFrame(sSpecialists);
    SupportFrame1->setObjectName(QStringLiteral("SupportFrame1"));
    SupportFrame1->setFixedHeight(120);
    SpecialistFrame1 = new TSpecialistFrame(sSpecialists);
    SpecialistFrame1->setObjectName(QStringLiteral("SpecialistFrame1"));
    SpecialistFrame1->setFont(SkinFontPt(10));
    AllSpecialistsFrame1 = new TAllSpecialistsFrame(sSpecialists);
    AllSpecialistsFrame1->setObjectName(QStringLiteral("AllSpecialistsFrame1"));

    auto* top = static_cast<QVBoxLayout*>(sTopContent->layout());
    FiltersFrame1 = new TFiltersFrame(sTopContent);
    FiltersFrame1->setFixedHeight(23);
    DialogRE = new TCLStringGrid(sTopContent);
    DialogRE->setObjectName(QStringLiteral("DialogRE"));
    // Four columns, the fourth hidden. Only the first and third get fixed widths, 150 and 80; the
    // others keep the grid's default widths.
    DialogRE->setColumnCount(4);
    DialogRE->setRowCount(1);
    DialogRE->setColumnWidth(0, 150);
    DialogRE->setColumnWidth(2, 80);
    DialogRE->setColumnHidden(3, true);
    DialogRE->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    top->addWidget(FiltersFrame1);
    top->addWidget(DialogRE, 1);
    // The separators between the grid's columns, drawn over the grid.
    for (QFrame** line : {&Line1, &Line2}) {
        *line = new QFrame(sTopContent);
        (*line)->setObjectName(line == &Line1 ? QStringLiteral("Line1") : QStringLiteral("Line2"));
        (*line)->setStyleSheet(QStringLiteral("background-color: #CDD9DF; border: none;"));
        (*line)->setAttribute(Qt::WA_TransparentForMouseEvents);
        (*line)->raise();
    }

    EnterRE->setFont(SkinFontPt(10));
    SetSkinSection(EnterRE, QStringLiteral("EDIT"));
    // The send button asks for the call state through the hook at each use, and gets 0 while the
    // hook is unbound.
    MessBtn = new TExImageMessBtn(
        [this] { return Hooks.ButtonCallState ? Hooks.ButtonCallState() : 0; }, sBottomContent);
    MessBtn->setObjectName(QStringLiteral("MessBtn"));
    MessBtn->SetImages(
        TImageList::FromResource(resources::ImageListPrefix(resources::MainFrmImageList8)));
    MessBtn->ShowPicture(0);
    // Works on these three widgets; the hooks below connect it to the timer and the window.
    Conversation = std::make_unique<TConversation>(DialogRE, EnterRE, MessBtn);
    Conversation->Hooks.SetTimerEnabled = [this](bool on) {
        // A fetch that ends after a log-out, or after the connection check found the computer
        // offline, leaves the poll off: the reconnect switches it on once the line is back.
        // Nothing else stops it: a route table that looks offline for an instant is no reason
        // to stop fetching until the next registration.
        if (on && (!LoggedIn || Session.WentOffline())) return;
        MessTimer->SetEnabled(on);
    };
    // Passes the end of a message load on to WMMessagesLoaded when that hook is bound.
    Conversation->Hooks.Loaded = [this] {
        if (Hooks.WMMessagesLoaded) Hooks.WMMessagesLoaded();
    };
    MicrophoneOn = true;
    // Made after every widget it places exists; the main menu comes last.
    Layout = new TMainLayout(*this);
    BuildMainMenu(*this);
}

// The order matters: message window, panels, settings file, presence posts, proxy, update check,
// log, window state, call objects and STUN. Only then come the timers and the tray icon, so that
// no timer runs into an object that is not there yet.
void TMainFrm::FormCreate() {
    MainFrm = this;
    tmviewer = nullptr;
    ClientVersion.set(KALVO_VERSION);
    if (!SmsFrm) {
        // The message window comes first of all, so that every later step may show one.
        fSms = std::make_unique<TSmsFrm>();
        SmsFrm = fSms.get();
    }
    BuildLayout();
    TrayClick = false;
    RestoreFromtray = false;

    // Everything below reads SettingsIni; from here on it is used without a null check.
    OpenSettingsFile(fPaths.SettingsFolder);
    StartPresencePosts();
    // The update's leftovers go at the start of its check, once this copy is known to be
    // the only one.
    LoadProxySettings();
    // The application name is the Russian title; the display name is left empty.
    QApplication::setApplicationDisplayName(QString());
    QApplication::setApplicationName(QString::fromUtf8(kTitle));
    QIcon icon(resources::PicturePath(resources::MainFrmIcon));
    QApplication::setWindowIcon(icon);
    setWindowIcon(icon);
    setWindowTitle(QString::fromUtf8(kTitle));
    // A copy that leaves after a failed restart (another copy holds the lock now) touches
    // nothing of that copy's on its way out: no emptied log, no STUN request, no tray icon.
    if (Hooks.CheckForUpdates && !Hooks.CheckForUpdates()) return;

    FirstResize = true;
    try {
        EmptyLog();
    } catch (const std::exception& e) {
        // The set-up goes on without a log; the user learns why once.
        ShowErrorBox(e.what());
    }
    // Needs the settings file opened above.
    ApplyWindowState();
    // Both views start at -1, the floating one through the hook and the stored one in fFrameView.
    if (Hooks.SetFrameView) Hooks.SetFrameView(-1);
    fFrameView = -1;

    // Bound before the SIP object exists: the hooks capture only this window.
    BindCalls();
    SIP = std::make_unique<TSIPClient>();
    Calls.BindSIP(*SIP);
    // The supervision sees each step before the call handling, whose boxes may wait for the
    // user meanwhile.
    SIP->OnStep = [this, calls = std::move(SIP->OnStep)](TSIPClient& s) {
        Session.SIPStep(s);
        if (calls) calls(s);
    };
    SIP->SetAccept(true);
    SIP->SetXHost(XHostOf(SettingsIni->ReadString("general", "HTTPHOST", kDefaultWebRoot)));
    RTP = std::make_unique<TRTPClient>();
    RTCP = std::make_unique<TRTCPClient>(RTP.get());
    Calls.SetRTP(RTP.get());
    Calls.SetRTCP(RTCP.get());
    // [general] codec 1 gives codec type 1; any other value, missing included, gives 0.
    PCMA = std::make_unique<TCodec>(
        &Calls, static_cast<std::uint8_t>(SettingsIni->ReadInteger("general", "codec", 0) == 1));
    Calls.SetCodec(PCMA.get());
    // The local media port is the RTP client's own.
    SIP->SetLocal("", RTP->Port(), PCMA->codecType());

    STUN = std::make_unique<TSTUNClient>();
    Calls.BindSTUN(*STUN);
    // A SIP server on this machine's loopback reaches us only there: a public address in the
    // session description would send its audio away.
    bool loopbackServer = SipServerHost.rfind("127.", 0) == 0 || SipServerHost == "localhost";
    std::vector<std::string> stun;
    // The key's last character picks its default: StunServer1 takes kDefaultStun1 and StunServer2
    // kDefaultStun2. A name stored empty is passed on empty.
    for (const char* key : {"StunServer1", "StunServer2"}) {
        if (loopbackServer) break;
        stun.push_back(SettingsIni->ReadString(
            "general", key, std::string_view(key).back() == '1' ? kDefaultStun1 : kDefaultStun2));
    }
    Session.AskStun(stun);

    // Switched on only now, when every object their handlers use exists.
    ConnectTimer->SetEnabled(true);
    RegisterTimer->SetEnabled(true);
    ConformReg->SetEnabled(true);
    // The SIP connection's keep-alive and the name look-ups are looked at every second.
    auto* watch = new QTimer(this);
    // Each tick runs Session.Watch through RunDispatch.
    connect(watch, &QTimer::timeout, this, [this] { RunDispatch([this] { Session.Watch(); }); });
    watch->start(1000);

    TImageList tray =
        TImageList::FromResource(resources::ImageListPrefix(resources::CallFrameImageList2));
    // Code 1 makes the tray icon and shows it, with picture 0 of the call frame's second list.
    Ic(1, QIcon(tray.Get(0)));
}

// Reads the window's place, opacity, maximised flag and the three splitter positions. The place
// comes from LoadFormPlacement for the current monitors.
void TMainFrm::ApplyWindowState() {
    TSettingsIni& ini = *SettingsIni;
    bool maximized = ini.ReadBool("general", "Maximized", false);
    SplitterPos = ini.ReadInteger("general", "SplitterPos", 300);
    Splitter2Pos = ini.ReadFloat("general", "Splitter2Pos", 0.3357);
    Splitter3Pos = ini.ReadInteger("general", "Splitter3Pos", 99);
    TFormPlacement place = LoadFormPlacement(ini, ScreenMonitors());
    // Never smaller than 800×600: a stored 640×480 opens at 800×600, and 1024×500 at 1024×600.
    setGeometry(place.Bounds.Left, place.Bounds.Top, std::max(place.Bounds.Width, 800),
                std::max(place.Bounds.Height, 600));
    // Clamped to 0..255 and then scaled: 300 gives full opacity, 128 about half.
    setWindowOpacity(std::clamp(place.AlphaBlendValue, 0, 255) / 255.0);
    if (maximized) setWindowState(windowState() | Qt::WindowMaximized);
    // The splitter positions follow once the panels have their real sizes (TMainLayout).
}

// With exiting, only the maximised flag and SplitterPos are written. Otherwise the window's place
// and the other two splitter positions are written; FormDestroy calls it this way.
void TMainFrm::SaveWindowState(bool exiting) {
    if (!SettingsIni) return;
    if (exiting) {
        SettingsIni->WriteBool("general", "Maximized", isMaximized());
        SettingsIni->WriteInteger("general", "SplitterPos", SplitterPos);
        return;
    }
    // The normal geometry keeps the place from before maximising; when it is not valid, the
    // current geometry is written instead.
    QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
    SettingsIni->WriteInteger("general", "top", g.top());
    SettingsIni->WriteInteger("general", "left", g.left());
    SettingsIni->WriteInteger("general", "width", g.width());
    SettingsIni->WriteInteger("general", "height", g.height());
    // The positions of the last drags (or as read at start): a window that was never shown
    // has no sizes of its own to give.
    SettingsIni->WriteFloat("general", "Splitter2Pos", Splitter2Pos);
    SettingsIni->WriteInteger("general", "Splitter3Pos", Splitter3Pos);
}

// Code 1 makes the tray icon on first use, ties click and double-click to TrayIconClick, then sets
// the picture and shows the icon. Code 2 hides it, and code 3 changes only the picture of an
// existing icon. Other codes, and codes 2 and 3 before any icon exists, do nothing.
void TMainFrm::Ic(int n, const QIcon& icon) {
    switch (n) {
    case 1:
        if (!TrayIcon) {
            TrayIcon = new QSystemTrayIcon(this);
            TrayIcon->setToolTip(QString::fromUtf8(kTitle));
            TrayIcon->setContextMenu(TrayPopUp);
            connect(TrayIcon, &QSystemTrayIcon::activated, this,
                    [this](QSystemTrayIcon::ActivationReason r) {
                        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                            TrayIconClick();
                    });
        }
        TrayIcon->setIcon(icon);
        TrayIcon->show();
        break;
    case 2:
        if (TrayIcon) TrayIcon->hide();
        break;
    case 3:
        if (TrayIcon) TrayIcon->setIcon(icon);
        break;
    default:
        break;
    }
}

// A bound IsInternetConnected hook replaces the platform check.
bool TMainFrm::Online() {
    return Hooks.IsInternetConnected ? Hooks.IsInternetConnected() : IsInternetConnected();
}

// Parented to the main window only while it is visible; from a hidden window the box stands on its
// own. Plain text, so markup shows as written. Only Ok counts as yes.
bool TMainFrm::Confirm(const QString& text) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kTitle), text,
                    QMessageBox::Ok | QMessageBox::Cancel, isVisible() ? this : nullptr);
    box.setObjectName(QStringLiteral("ConfirmBox"));
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Ok;
}

// Runs a nested event loop for ms milliseconds, 1 when ms is 0 or less, or until Ended. Returns
// false once the program is ending, so the caller stops its sequence.
bool TMainFrm::LocalWait(int ms) {
    QEventLoop loop;
    TTimer done;
    done.SetInterval(ms > 0 ? ms : 1);
    done.SetOnTimer([&] {
        // The timer switches itself off at the first tick, so it quits the loop only once.
        done.SetEnabled(false);
        loop.quit();
    });
    done.SetEnabled(true);
    connect(this, &TMainFrm::Ended, &loop, &QEventLoop::quit);
    loop.exec();
    return !fEnding;
}

// The view is also kept in fFrameView, which FrameView returns while there is no floating window.
void TMainFrm::SetBothFrames(int view) {
    fFrameView = view;
    if (Hooks.SetFrameView) Hooks.SetFrameView(view);
    if (Hooks.ButtonSetFrameView) Hooks.ButtonSetFrameView(view);
}

int TMainFrm::FrameView() const {
    return Hooks.ButtonCallState ? Hooks.ButtonCallState() : fFrameView;
}

// fEnding comes first, so that LocalWait, woken by Ended, reports the end; then the event loop
// exits with 0.
void TMainFrm::Terminate() {
    fEnding = true;
    emit Ended();
    QCoreApplication::exit(0);
}

void TMainFrm::FormShow() {
    // Timers and boxes that run while this sequence waits must not start it a second time.
    if (fInFormShow || fEnding) return;
    fInFormShow = true;
    // Clears fInFormShow on every return, early ones included.
    struct Reset {
        bool& b;
        ~Reset() { b = false; }
    } reset{fInFormShow};
    ++fLoginSequences;
    // On any return, a login asked for meanwhile (fLoginAfterSequence) is posted as a new
    // FormShow, unless the program is ending. The zero timer runs it only after this call has
    // returned and fInFormShow is false again.
    struct After {
        TMainFrm& m;
        ~After() {
            if (!m.fLoginAfterSequence || m.fEnding) return;
            m.fLoginAfterSequence = false;
            QTimer::singleShot(0, &m, [p = &m] { RunDispatch([p] { p->FormShow(); }); });
        }
    } after{*this};
    // A log-out or a reconnect meanwhile makes this sequence one of a session that is gone:
    // it stops at its next step.
    std::uint64_t generation = Session.Generation();
    auto stale = [&] { return fEnding || generation != Session.Generation(); };

    // A tray click set RestoreFromtray, and the sequence does not run.
    if (RestoreFromtray) return;
    if (!Online()) {
        // Both answers leave the offline view, so that the connection check logs in as soon
        // as the computer is back.
        if (Confirm(QStringLiteral("Ошибка соединения. Запустить диагностику подключения?")) &&
            Hooks.ShowDiagnostics)
            Hooks.ShowDiagnostics();
        if (stale()) return;
        SetBothFrames(-2);
        show();
        return;
    }
    LoggedIn = false;
    // ShowLoginForm true makes the window ask for the credentials. False decrypts the stored ones
    // with the settings' scrambler key.
    if (SettingsIni->ReadBool("login", "ShowLoginForm", false)) {
        // A login window already open means another sequence is asking: this one stops.
        if (Hooks.LoginFrmVisible && Hooks.LoginFrmVisible()) return;
        if (!Hooks.ShowLoginForm || !Hooks.ShowLoginForm() || fEnding) return;
        // A login through the window begins a session of its own, whatever came before.
        generation = Session.Generation();
    } else {
        TScramblerKey key = LoadScramblerKey(*SettingsIni);
        UserPassword.set(Decrypt(SettingsIni->ReadString("login", "Password", ""), key));
        LoginID.set(Decrypt(SettingsIni->ReadString("login", "OskelID", ""), key));
    }
    if (Hooks.LoginFrmVisible && Hooks.LoginFrmVisible()) return;
    // A refusal of the stored credentials falls back to the window once. The window's own accepted
    // login sets new credentials and a new generation, and the sequence goes on.
    if (!UserAuth(LoginID.get(), UserPassword.get())) {
        if (stale() || !Hooks.ShowLoginForm || !Hooks.ShowLoginForm() || fEnding) return;
        generation = Session.Generation();
    }
    if (stale()) return;
    LoggedIn = true;

    {
        // In a block of its own, so the splash is destroyed on leaving it, whether the wait ended
        // normally or not.
        TUpdateFrm splash(nullptr);
        splash.isSplash = true;
        splash.FormShow();
        splash.show();
        if (!LocalWait(SplashMs) || stale()) return;
    }

    std::string agent = AgentID.get();
    RemoteCreate();

    GetServicePartner(agent);
    std::string title = GetLogoTitle(agent);
    if (Hooks.SetTitleLb)
        Hooks.SetTitleLb(title.empty() ? QStringLiteral("Zelvano") : FromCp1251(title));
    if (Hooks.SetPartnerLabels) Hooks.SetPartnerLabels(PartnerInfo.get());
    if (stale()) return;
    // SIP login comes after the partner labels and before the profile look-up.
    Session.SipLogin();
    // A failed look-up shows its box, and the user may log out while it waits.
    GetName(agent, UserProfile);
    if (stale()) return;
    // Made anew at each login; Calls keeps only the raw pointer, which FormDestroy clears.
    CallStatistic = std::make_unique<TCallStatistic>(&GetClientUi().MainHttpClient(), agent);
    Calls.SetCallStatistic(CallStatistic.get());
    setWindowTitle(MainCaption(agent, UserProfile.get()));
    // The first login creates the services grid; later logins rebuild the grid that exists.
    if (!Hooks.ServicesGridExists || !Hooks.ServicesGridExists()) {
        if (Hooks.CreateServicesGrid) Hooks.CreateServicesGrid();
    } else if (Hooks.RebuildServicesGrid) {
        // The server may have sent the services in another order: the panels follow it.
        Hooks.RebuildServicesGrid();
    }
    // A failed GETDATE keeps the offset of an earlier login; before any, the local clock
    // stands in for the server's, never the scale's day zero.
    if (UpdateServerTimeShift())
        fServerTimeKnown = true;
    else if (!fServerTimeKnown)
        ServerTimeShift = 0.125;
    if (stale()) return;
    // Contacts and conversations are emptied before the fetch starts, so nothing of the last
    // session shows.
    ClearAbonents();
    ClearConversations();
    MessagesLoading = true;
    StartMessagesThread();

    // Without a working audio device, the call button gets view -1 and is disabled, and a message
    // tells the user; the login still completes.
    if (PCMA->isAvaliable()) {
        if (Hooks.SetDeviceLists) Hooks.SetDeviceLists(PCMA->WaveOutList(), PCMA->WaveInList());
    } else {
        if (Hooks.SetCallBtnView) Hooks.SetCallBtnView(-1);
        if (Hooks.SetCallBtnEnabled) Hooks.SetCallBtnEnabled(false);
        SmsFrm->ShowOk(QStringLiteral("аудиоустройство не готово"));
        if (stale()) return;
    }
    if (Hooks.FramesResize) Hooks.FramesResize();
    EnterRE->clear();
    EnterRE->setPlaceholderText(QStringLiteral("Введите текст сообщения"));
    if (Hooks.ShowButtonFrm) Hooks.ShowButtonFrm();
    // A window that is already visible is hidden at once through FormActivate.
    if (isVisible()) {
        HideOnActivate = true;
        FormActivate();
    }
    Session.LoginDone();
}

// Hides the window once, when it is activated after a login. The flag is cleared first, so later
// activations leave it alone.
void TMainFrm::FormActivate() {
    if (!HideOnActivate) return;
    HideOnActivate = false;
    hide();
}

// Stops the fetch and the message poll.
void TMainFrm::FormHide() {
    StopMessagesThread();
    MessTimer->SetEnabled(false);
}

void TMainFrm::StartMessagesThread() {
    Conversation->StartMessagesThread();
}

void TMainFrm::StopMessagesThread() {
    // The fetch ends its transfer at once and writes nothing back once stopped.
    if (Conversation) Conversation->StopMessagesThread();
}

// No poll while logged out or while the login sequence runs.
void TMainFrm::MessTimerTimer() {
    if (!LoggedIn || fInFormShow) return;
    Conversation->MessTimerTimer();
}

// These timer and menu handlers only pass on to Session; the intervals are set in the constructor.
void TMainFrm::ConnectTimerTimer() {
    Session.ConnectTimerTimer();
}

void TMainFrm::SpeedButton2Click() {
    Session.Reconnect();
}

void TMainFrm::RegisterTimerTimer() {
    Session.RegisterTimerTimer();
}

void TMainFrm::ConformRegTimer() {
    Session.ConformRegTimer();
}

// With the login window open, the click only brings it forward. Otherwise it flips TrayClick and
// sets RestoreFromtray, which stops the next FormShow. The floating window is then hidden or shown
// to match: the first click hides it.
void TMainFrm::TrayIconClick() {
    if (Hooks.LoginFrmVisible && Hooks.LoginFrmVisible()) {
        if (Hooks.LoginFrmToFront) Hooks.LoginFrmToFront();
        return;
    }
    TrayClick = !TrayClick;
    RestoreFromtray = true;
    if (Hooks.SetButtonFrmHidden) Hooks.SetButtonFrmHidden(TrayClick);
}

// Shows the floating window whatever TrayClick was; TrayClick flips as it does on a tray click.
void TMainFrm::N2Click() {
    TrayClick = !TrayClick;
    if (Hooks.SetButtonFrmHidden) Hooks.SetButtonFrmHidden(false);
}

void TMainFrm::N3Click() {
    Session.Logout();
}

void TMainFrm::N1Click() {
    Session.Exit();
}

// Runs once (fDestroyed), and only if FormCreate got as far as the SIP object. A copy that left at
// the update check has no SIP and skips all of this.
void TMainFrm::FormDestroy() {
    if (fDestroyed || !SIP) return;
    fDestroyed = true;
    MainDestroying = true;
    fEnding = true;
    // The timers stop first, so that no handler runs into an object freed below.
    ConnectTimer->SetEnabled(false);
    RegisterTimer->SetEnabled(false);
    ConformReg->SetEnabled(false);
    MessTimer->SetEnabled(false);
    // The fetch and the session's workers stop before the servers are left.
    StopMessagesThread();
    Session.StopWorkers();
    // The places are in the file before the servers are left: the desktop's end may not wait
    // for an agent server that is slow to answer.
    SaveWindowState(false);
    StopPresencePosts();
    Session.LeaveServers();
    // Closed after the last write: the window's place and the presence and server steps above.
    CloseSettingsFile();
    Quietly([&] { STUN->Close(); });
    Calls.SetCallStatistic(nullptr);
    // SIP first, then RTCP before RTP, since RTCP was made with the RTP client's pointer.
    SIP.reset();
    RTCP.reset();
    RTP.reset();
    RemoteFree();
    // The tray icon goes last.
    Ic(2, QIcon());
}

void TMainFrm::closeEvent(QCloseEvent* event) {
    // At shutdown or after Terminate the close is accepted.
    if (FShutDown || fEnding) {
        event->accept();
        return;
    }
    // The close box hides the window; the program lives on in the notification area. Where
    // the desktop has none, a hidden window could never be brought back: it is minimised.
    event->ignore();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        showMinimized();
        HiddenByClose = false;
        return;
    }
    hide();
    HiddenByClose = true;
}

void TMainFrm::changeEvent(QEvent* event) {
    // Minimising clears HiddenByClose: a minimised window is not hidden to the notification area.
    if (event->type() == QEvent::WindowStateChange && isMinimized()) HiddenByClose = false;
    QMainWindow::changeEvent(event);
}

bool TMainFrm::event(QEvent* event) {
    // Each activation runs FormActivate, which hides the window once after a login.
    if (event->type() == QEvent::WindowActivate) FormActivate();
    return QMainWindow::event(event);
}

// The call handling reaches the windows through the main window's own hooks, so that one
// binding serves the program and the tests alike.
void TMainFrm::BindCalls() {
    auto& h = Calls.Hooks;
    // Each lambda looks up its window hook when it is called, not when it is bound, so hooks bound
    // later by BindWindows still take effect.
    h.SetFrameViewBoth = [this](int view) { SetBothFrames(view); };
    h.FloatingCallState = [this] { return FrameView(); };
    h.SetStatusText = [this](const QString& text) {
        if (Hooks.SetCallStatusText) Hooks.SetCallStatusText(text);
    };
    h.SetCallBtnView = [this](int view) {
        if (Hooks.SetCallBtnView) Hooks.SetCallBtnView(view);
    };
    h.CallBtnEnabled = [this](bool enabled) {
        if (Hooks.SetCallBtnEnabled) Hooks.SetCallBtnEnabled(enabled);
    };
    h.DelayBarPosition = [this](int position) {
        if (Hooks.DelayBarPosition) Hooks.DelayBarPosition(position);
    };
    h.ShowIncomingCall = [this] {
        if (Hooks.ShowIncomingCall) Hooks.ShowIncomingCall();
    };
    h.CloseIncomingCall = [this] {
        if (Hooks.CloseIncomingCall) Hooks.CloseIncomingCall();
    };
    h.SetCallerInfo = [this](const QString& fio, const QString& organisation) {
        if (Hooks.SetCallerInfo) Hooks.SetCallerInfo(fio, organisation);
    };
    // Goes straight to the message window and does nothing while there is none.
    h.ShowOk = [](const QString& text) {
        if (SmsFrm) SmsFrm->ShowOk(text);
    };
    // Converts both lists with toStdString before the window hook gets them; an unbound hook skips
    // the conversion.
    h.SetDeviceLists = [this](const QStringList& outputs, const QStringList& inputs) {
        if (!Hooks.SetDeviceLists) return;
        std::vector<std::string> out, in;
        for (const QString& s : outputs)
            out.push_back(s.toStdString());
        for (const QString& s : inputs)
            in.push_back(s.toStdString());
        Hooks.SetDeviceLists(out, in);
    };
    h.ConnectTimerEnabled = [this](bool on) { ConnectTimer->SetEnabled(on); };
    h.MessTimerEnabled = [this](bool on) { MessTimer->SetEnabled(on); };
}

namespace {

// A null label is ignored. Plain text, so text containing tags shows as written.
void SetPlainText(QLabel* label, const QString& text) {
    if (!label) return;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

// The floating window's menu: "Окно сеанса" (the first service), log-out and exit.
void PopUpSettings(TMainFrm& main, QPoint at) {
    QMenu menu;
    QAction* session = menu.addAction(QStringLiteral("Окно сеанса"));
    QAction* logout = menu.addAction(QStringLiteral("Завершить сеанс"));
    QAction* exit = menu.addAction(QStringLiteral("Закрыть программу"));
    // The Tag 0 picks the first service when PopupMenuItemsClick handles this item.
    session->setProperty("Tag", 0);
    // Blocks until the menu closes; closing it without a choice does nothing.
    QAction* chosen = menu.exec(at);
    if (chosen == session) {
        main.PopupMenuItemsClick(session);
    } else if (chosen == logout) {
        main.N3Click();
    } else if (chosen == exit) {
        main.N1Click();
    }
}

} // namespace

// ---- Every window's hooks, bound to the real objects. ----
void TMainFrm::BindWindows() {
    // Binds the remote-access hooks first, then the services grid's hooks. The grid itself is made
    // only when FormShow asks for it.
    BindRemote();
    Hooks.ServicesGridExists = [] { return ServicesGrid != nullptr; };
    Hooks.CreateServicesGrid = [this] {
        // Made with the main window's background colour. All its hooks reach the editor, the
        // conversation and the two service buttons of this window.
        ServicesGrid = new TServicesGrid(ServicesFrame1, palette().color(QPalette::Window));
        auto& g = ServicesGrid->Hooks;
        g.CallBtnView = [] { return CallBtnView; };
        g.SetCallBtnView = [this](int view) { SupportFrame1->SetCallBtnView(view); };
        g.EditorText = [this] { return EnterRE->toPlainText(); };
        g.SetEditorText = [this](const QString& text) { EnterRE->setPlainText(text); };
        g.SetEditorTextColor = [this] {
            EnterRE->setStyleSheet(
                QStringLiteral("color: %1;").arg(palette().color(QPalette::WindowText).name()));
        };
        g.EnterREExit = [this] { Conversation->EnterREExit(); };
        g.ShowServiceDialog = [this] { Conversation->ShowServiceDialog(); };
        g.DialogREScrollToEnd = [this] { DialogRE->scrollToBottom(); };
        g.ServiceColumnButtonsNormal = [this] {
            for (QWidget* b : {sCityRingButton, sMessButton})
                SetSkinSection(b, QStringLiteral("SrvButton"));
            for (QLabel* l : {sTitleCityRingButton, sTitleMessButton})
                l->setStyleSheet(QStringLiteral("color: #386077;"));
        };
        g.DialogRESetFocus = [this] { DialogRE->setFocus(); };
    };
    Hooks.RebuildServicesGrid = [] {
        if (ServicesGrid) ServicesGrid->Rebuild();
    };
    // Deletes the grid and clears the global, so the next login creates it again.
    Hooks.FreeServicesGrid = [] {
        delete ServicesGrid;
        ServicesGrid = nullptr;
    };
    Hooks.FramesResize = [this] { ServicesFrame1->FrameResize(); };

    TCallFrame* floating = ButtonFrm ? ButtonFrm->CallFrame1 : nullptr;
    // The floating window goes before the main window at the end: its frame is looked up
    // at every call, never kept.
    auto floatingFrame = [] { return ButtonFrm ? ButtonFrm->CallFrame1 : nullptr; };

    Hooks.SetFrameView = [this](int view) { CallFrame1->SetFrameView(view); };
    Hooks.ButtonSetFrameView = [floatingFrame](int view) {
        if (TCallFrame* f = floatingFrame()) f->SetFrameView(view);
    };
    // Without a floating window, the state is the one SetBothFrames kept.
    Hooks.ButtonCallState = [this, floatingFrame] {
        TCallFrame* f = floatingFrame();
        return f ? f->CallState : fFrameView;
    };
    Hooks.SetCallStatusText = [this, floatingFrame](const QString& text) {
        SetPlainText(CallFrame1->CallStatusLb, text);
        if (TCallFrame* f = floatingFrame()) SetPlainText(f->CallStatusLb, text);
    };
    Hooks.SetActionType = [this](bool v) { CallFrame1->ActionType = v; };
    // The login hooks are bound only if the login window exists at this point. Otherwise they stay
    // unbound, and FormShow stops where it would show the window.
    if (LoginFrm) {
        Hooks.LoginFrmVisible = [] { return LoginFrm->isVisible(); };
        Hooks.LoginFrmToFront = [] {
            LoginFrm->raise();
            LoginFrm->activateWindow();
        };
        Hooks.ShowLoginForm = [] { return LoginFrm->ShowModal(); };
        Hooks.SetLoginFields = [](bool remember, const QString& login, const QString& password) {
            LoginFrm->LoginFrame1->PassCheck->setChecked(remember);
            LoginFrm->LoginFrame1->LogEd->setText(login);
            LoginFrm->LoginFrame1->PassEd->setText(password);
        };
        Hooks.PassCheck = [] { return LoginFrm->LoginFrame1->PassCheck->isChecked(); };
        // The login window's close button uses this window's icon and Terminate, so its own
        // unbound fallback does not run.
        LoginFrm->Hooks.Ic = [this](int n, const QIcon& icon) { Ic(n, icon); };
        LoginFrm->Hooks.Terminate = [this] { Terminate(); };
    }
    // Each floating-window hook checks ButtonFrm again when called, since the window may be gone
    // by then.
    if (ButtonFrm) {
        Hooks.ShowButtonFrm = [] {
            if (!ButtonFrm) return;
            ButtonFrm->show();
            ButtonFrm->raise();
        };
        Hooks.CloseButtonFrm = [] {
            if (ButtonFrm) ButtonFrm->hide();
        };
        Hooks.SetButtonFrmHidden = [](bool hidden) {
            if (!ButtonFrm) return;
            if (hidden) {
                ButtonFrm->hide();
            } else {
                ButtonFrm->showNormal();
                ButtonFrm->raise();
                ButtonFrm->activateWindow();
            }
        };
        Hooks.SetTitleLb = [](const QString& text) {
            if (ButtonFrm) SetPlainText(ButtonFrm->TitleLb, text);
        };
        auto& b = ButtonFrm->Hooks;
        b.SettingsPopUp = [this](QPoint at) { PopUpSettings(*this, at); };
        // The floating window flips the same TrayClick the tray icon does.
        b.TrayClick = [this] { TrayClick = !TrayClick; };
        b.ShowIcon = [](int index, bool action) {
            if (ServicesGrid) ServicesGrid->ShowIcon(index, ChatIc, action);
        };
        b.RestoreFromtray = [this] { RestoreFromtray = true; };
        BindMainWindowAttention(*ButtonFrm, this);
        b.DialogRETopRow = [this] { return DialogRE->TopRow(); };
        b.DialogREVisibleRowCount = [this] { return DialogRE->VisibleRowCount(); };
        // Lets the floating window know whether the desktop has a notification area.
        ButtonFrm->TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    Hooks.SetPartnerLabels = [this](const TPartnerInfo& p) {
        SetPlainText(SupportFrame1->PartnerTitleLb, FromCp1251(p.Title));
        SetPlainText(SupportFrame1->PartnerAddressLb, FromCp1251(p.Address));
        SetPlainText(SupportFrame1->PartnerMailLb, FromCp1251(p.EMail));
        SetPlainText(SupportFrame1->PartnerPhoneLb, FromCp1251(p.Phone));
    };
    Hooks.SetCallBtnView = [this](int view) { SupportFrame1->SetCallBtnView(view); };
    Hooks.SetCallBtnEnabled = [this](bool on) { SupportFrame1->CallBtn->setEnabled(on); };
    Hooks.DelayBarPosition = [this](int position) { SupportFrame1->DelayBar->setValue(position); };
    // Bound only when the incoming-call window exists. Leaving and closing it both stop the media.
    if (RefuseAcceptCallFrm) {
        Hooks.ShowIncomingCall = [] { RefuseAcceptCallFrm->show(); };
        // The call ended without the user (the caller's CANCEL, a lost connection): the
        // window closes without refusing what is already over.
        Hooks.CloseIncomingCall = [] { RefuseAcceptCallFrm->CallerCancelled(); };
        Hooks.SetCallerInfo = [](const QString& fio, const QString& organisation) {
            RefuseAcceptCallFrm->ShowCallerInfo(fio, organisation);
        };
        auto& r = RefuseAcceptCallFrm->Hooks;
        r.AnswerCall = [this] { Quietly([&] { SIP->AnswerCall(); }); };
        r.RefuseCall = [this] { Quietly([&] { SIP->RefuseCall(); }); };
        r.Leave = [this] { Calls.StopMedia(); };
        r.Close = [this] { Calls.StopMedia(); };
    }

    // Both call frames reach the same objects.
    for (TCallFrame* frame : {CallFrame1, floating}) {
        if (!frame) continue;
        auto& c = frame->Hooks;
        c.Ic = [this](int n, const QIcon& icon) { Ic(n, icon); };
        c.SetCallBtnView = [this](int view) { SupportFrame1->SetCallBtnView(view); };
        c.DelayBar = [this](bool visible) { SupportFrame1->DelayBar->setVisible(visible); };
        c.CallTimeLb = [this](const QString& text) {
            SetPlainText(SupportFrame1->CallTimeLb, text);
        };
        c.MessBtn = [this](int picture) { MessBtn->ShowPicture(picture); };
        c.SetFrameViewBoth = [this](int view) { SetBothFrames(view); };
        // A copy of the SIP client's call data, or an empty one while there is no SIP client.
        c.SIP = [this] {
            TCallFrameSip s;
            if (!SIP) return s;
            s.fPhone = SIP->Phone();
            s.fCaller = SIP->Caller();
            s.fCallType = SIP->CallType();
            s.fXServiceID = SIP->XServiceID();
            return s;
        };
        c.CancelConnecting = [this] {
            Quietly([&] { SIP->Cancel(); });
            Calls.StopMedia();
        };
        // The clicked service opens and the main window is shown in its normal state.
        c.ButOnClick = [this](int index) {
            if (ServicesGrid) ServicesGrid->ButOnClick(index);
            show();
            showNormal();
        };
        c.ShowUnseenService = [this](int index) {
            show();
            if (ServicesGrid) ServicesGrid->ButOnClick(index);
            showNormal();
            raise();
            activateWindow();
        };
        // Copies name, ID and code of each service while WithServices holds the list, and builds
        // the menu after it returns. With alignRight the menu's right edge meets the point: at x
        // 500, a 180-wide menu opens at 320.
        c.ServicePopUp = [this](QPoint at, bool alignRight) {
            QMenu menu;
            std::vector<service> items;
            WithServices([&](const std::vector<service>& all) {
                for (const service& sv : all) {
                    items.emplace_back();
                    items.back().Name = sv.Name;
                    items.back().IDSrvc = sv.IDSrvc;
                    items.back().code = sv.code;
                }
            });
            for (std::size_t i = 0; i < items.size(); ++i)
                AddServiceMenuItem(menu, static_cast<int>(i), items[i]);
            if (alignRight) at.rx() -= menu.sizeHint().width();
            if (QAction* chosen = menu.exec(at)) PopupMenuItemsClick(chosen);
        };
    }

    Conversation->Hooks.UnseenMessages = [this] {
        if (ButtonFrm) ButtonFrm->UnseenMessages(this);
    };

    // The support card's hooks: dialling, hanging up and the call checks go to Calls and the SIP
    // client.
    auto& s = SupportFrame1->Hooks;
    s.PartnerMailLbClick = [this] { Conversation->PartnerMailLbClick(); };
    s.SetFrameViewBoth = [this](int view) { SetBothFrames(view); };
    s.Dial = [this](const QString& number) { Calls.Dial(number); };
    s.CallStatistic = [this] { return CallStatistic.get(); };
    s.Cancel = [this] { Calls.HangUp(); };
    s.Leave = [this] { Calls.StopMedia(); };
    s.Close = [this] { Calls.StopMedia(); };
    AllSpecialistsFrame1->ApplyWindowLook(palette().color(QPalette::Window));
    s.ShowActiveSpecialist = [this](const QString& specialist) {
        AllSpecialistsFrame1->ShowActiveSpecialist(specialist);
    };
    // A visible incoming-call window counts as a call, even before Calls has one.
    s.CallExists = [this] {
        return Calls.CallExists() || (RefuseAcceptCallFrm && RefuseAcceptCallFrm->isVisible());
    };
    s.CanDial = [this] { return Calls.CanDial(); };
    s.Registered = [this] { return SIP && SIP->Registered(); };
    s.SetStepRegistered = [this] { Quietly([&] { SIP->SetStepValue(csREGISTERED); }); };
    s.CallType = [this] { return SIP ? static_cast<int>(SIP->CallType()) : 0; };
    s.SetNoMicro = [this](bool noMicro) { PCMA->SetNoMicro(noMicro); };

    // Parented to the main window only while it is visible.
    Hooks.ShowDiagnostics = [this] { ShowDiagnosticWindow(isVisible() ? this : nullptr); };
    // The settings window's hooks are bound last.
    BindSettings();
}
