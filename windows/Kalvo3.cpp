// The program's main block: one copy per user, the application object with its dispatch
// guard, the hand-off of the workers, the skin, then the windows in their fixed order (the
// main window's set-up makes the message window first of all), the hooks that tie them
// together, the login sequence and the event loop; at the end every worker still waiting for
// the GUI thread is released.
#include "platform/InstanceLock.h"
#include "platform/MainThread.h"
#include "platform/WavePortAudio.h"
#include "service/Params.h"
#include "service/Presence.h"
#include "service/SendRequest.h"
#include "windows/Dispatch.h"
#include "windows/QtClientUi.h"
#include "windows/QtMainThread.h"
#include "windows/Skin.h"
#include "windows/SoundChannel.h"
#include "windows/U_Button.h"
#include "windows/U_LMConnectFrm.h"
#include "windows/U_LMFrm.h"
#include "windows/U_Login.h"
#include "windows/U_Main.h"
#include "windows/U_RefuseAcceptCallFrm.h"
#include "windows/U_Settings.h"
#include "windows/U_Sms.h"
#include "windows/U_SmsPopUpFrm.h"
#include "windows/U_UpdateFrm.h"

#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// Borderless windows are placed by their coordinates, which only X11 lets a program do: on
// a desktop that offers X11 beside something else, the program takes X11.
void PreferXcb() {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

// Later starts of the program ask this copy to show itself. While the set-up runs (the
// update check may wait long for the network) the main window is half built and must not
// be shown: a request then is held and handled once the set-up has ended, as any other.
// GUI thread only.
struct TSecondStarts {
    bool setUp = false;
    bool held = false;
};
TSecondStarts gSecondStarts;

void SecondStartArrived() {
    if (!gSecondStarts.setUp) {
        gSecondStarts.held = true;
        return;
    }
    if (MainFrm) RunDispatch([] { MainFrm->Session.SecondStart(); });
}

// What the one-copy lock runs, on its channel's thread, at every later start.
void OnSecondStart() {
    platform::GetMainThread().post([] { SecondStartArrived(); });
}

// Takes the one-copy lock and says on the console what would otherwise go unnoticed: without
// the lock any number of copies run; without its channel every later start waits in vain and
// never raises this copy; a start that leaves because the copy holding the lock does not
// answer would otherwise leave the user looking at nothing.
platform::InstanceLock::Result AcquireLock(platform::InstanceLock& lock, std::string& error) {
    auto result = lock.Acquire(OnSecondStart, error);
    if (result == platform::InstanceLock::Result::Failed)
        std::fprintf(stderr, "kalvo3: %s; running without the one-copy lock\n", error.c_str());
    else if (result == platform::InstanceLock::Result::First && !error.empty())
        std::fprintf(stderr, "kalvo3: %s; a later start cannot reach this copy\n", error.c_str());
    else if (result == platform::InstanceLock::Result::OtherSilent)
        std::fprintf(stderr, "kalvo3: another copy holds the lock but does not answer: %s\n",
                     error.c_str());
    return result;
}

// The exit status of a copy that leaves to the one holding the lock: a failure when that copy
// could not be reached.
int LeavingStatus(platform::InstanceLock::Result result) {
    return result == platform::InstanceLock::Result::OtherSilent ? 1 : 0;
}

// The windows after the main one, in their order; each lives until the program ends.
struct TWindows {
    std::unique_ptr<TButtonFrm> button;
    std::unique_ptr<TLoginFrm> login;
    std::unique_ptr<TSettingsFrm> settings;
    std::unique_ptr<TRefuseAcceptCallFrm> refuseAccept;
    std::unique_ptr<TSmsPopUpFrm> smsPopUp;
    std::unique_ptr<TLMConnectionFrm> lmConnection;
    std::unique_ptr<TLMFrm> lm;
};

// The windows after the main one, the hooks that tie them together, the login sequence and
// the event loop.
int RunWindows(TApplication& app, TMainFrm& main, TQtClientUi& clientUi, TWindows& windows) {
    windows.button = std::make_unique<TButtonFrm>();
    ButtonFrm = windows.button.get();
    windows.login = std::make_unique<TLoginFrm>();
    LoginFrm = windows.login.get();
    windows.settings = std::make_unique<TSettingsFrm>();
    SettingsFrm = windows.settings.get();
    windows.refuseAccept = std::make_unique<TRefuseAcceptCallFrm>();
    RefuseAcceptCallFrm = windows.refuseAccept.get();
    windows.smsPopUp = std::make_unique<TSmsPopUpFrm>();
    SmsPopUpFrm = windows.smsPopUp.get();
    windows.lmConnection = std::make_unique<TLMConnectionFrm>();
    LMConnectionFrm = windows.lmConnection.get();
    windows.lm = std::make_unique<TLMFrm>();
    LMFrm = windows.lm.get();
    main.BindWindows();
    // The end of the desktop session (SIGTERM, SIGHUP) and an interrupt end the program as
    // its own exit does.
    main.Session.WatchSignals();
    clientUi.OnCallerInfo = [m = &main](bool found) { m->Calls.WMCallerInfo(found); };
    BindUnseenMessages(clientUi, &main);

    // The login sequence runs once the event loop serves, started here and not by a showing.
    QTimer::singleShot(0, &main, [m = &main] { RunDispatch([m] { m->FormShow(); }); });
    // The set-up ends with the login sequence's own first step, which decides what is shown:
    // a later start that arrived meanwhile, even after the update check's last wait, is
    // queued before this and held, and comes after that step.
    QTimer::singleShot(0, &main, [] {
        gSecondStarts.setUp = true;
        if (std::exchange(gSecondStarts.held, false)) SecondStartArrived();
    });
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    // Answered before anything else is set up: the updater starts a downloaded program so to
    // learn whether it loads on this system, with no display and no one-copy lock to find.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", KALVO_VERSION);
        return 0;
    }
    TUpdateStart update = TakeUpdateStart(argc, argv);
    PreferXcb();
    // Dates, times and the stored splitter share follow the user's locale: read once, before
    // any file is written or any worker runs.
    LoadLocaleFormatSettings();
    platform::UseRealSoundDevices();
    TApplication app(argc, argv);
    // The program lives on in the notification area with no window shown; only its own
    // "close the program" ends it.
    app.setQuitOnLastWindowClosed(false);

    TQtMainThread mainThread;
    platform::SetMainThread(&mainThread);
    TQtClientUi clientUi;
    SetClientUi(&clientUi);

    int rc = 0;
    // One copy per user: a later start asks this one to show itself and leaves.
    std::string error;
    std::string folder = platform::RuntimeDir(error);
    std::unique_ptr<platform::InstanceLock> lock;
    if (!folder.empty()) {
        lock = std::make_unique<platform::InstanceLock>(folder, "kalvo3");
        auto result = AcquireLock(*lock, error);
        update.LockHeld = result == platform::InstanceLock::Result::First;
        if (result == platform::InstanceLock::Result::OtherShown ||
            result == platform::InstanceLock::Result::OtherSilent) {
            SetClientUi(nullptr);
            platform::SetMainThread(nullptr);
            return LeavingStatus(result);
        }
    } else {
        std::fprintf(stderr, "kalvo3: %s; running without the one-copy lock\n", error.c_str());
    }

    ApplySkin(app);

    auto main = std::make_unique<TMainFrm>();
    MainFrm = main.get();
    // The new program of an update must find the one-copy lock free; when it could not be
    // started, this copy takes the lock back and goes on, unless a later start took the lock
    // meanwhile: that copy was asked to show itself and this one leaves (with a failure when
    // that copy did not answer).
    bool leave = false;
    update.BeforeRestart = [&lock] { lock.reset(); };
    update.RestartFailed = [&lock, &leave, &rc, folder] {
        if (folder.empty() || lock) return true;
        std::string again;
        lock = std::make_unique<platform::InstanceLock>(folder, "kalvo3");
        auto result = AcquireLock(*lock, again);
        if (result == platform::InstanceLock::Result::OtherShown ||
            result == platform::InstanceLock::Result::OtherSilent) {
            lock.reset();
            leave = true;
            rc = LeavingStatus(result);
        }
        return !leave;
    };
    main->Hooks.CheckForUpdates = [&update] {
        bool goOn = true;
        RunDispatch([&] { goOn = RunStartUpdateCheck(update); });
        return goOn;
    };
    main->FormCreate();
    TWindows windows;
    if (!leave) rc = RunWindows(app, *main, clientUi, windows);

    // The floating window saves its place while the settings are still open; then the main
    // window leaves the session, workers still waiting for the GUI thread go on (their sends
    // fail), and the other windows go, the main window last.
    windows.button.reset();
    ButtonFrm = nullptr;
    main->FormDestroy();
    StopPresencePosts();
    // No device notice may be on its way once the hand-off it is posted to has gone.
    platform::GetWaveSystem().WatchDevices(nullptr);
    mainThread.shutdown();
    if (SmsFrm) SmsFrm->Shutdown();
    StopCallerNameLookups();
    SoundChannel().Stop();
    windows = {};
    main.reset();
    lock.reset();
    SetClientUi(nullptr);
    platform::SetMainThread(nullptr);
    return rc;
}
