/*
 * Turns the remote-access holder's events into what the user sees, and makes, replaces and frees
 * that holder. For remote type 0, an event with lParam 1 only puts the TV password on the password
 * strip. For type 1, each state adds a record to the progress window; some states then wait out a
 * single-shot pause before hiding or closing windows. States that arrive during a pause, or while
 * earlier ones still wait, queue in fWaiting and replay in order when it ends. BindRemote must run
 * before events arrive; until then every event is dropped.
 */
#include "U_MainRemote.h"

#include "QtClientUi.h"
#include "U_LMConnectFrm.h"
#include "U_LMFrm.h"
#include "U_Main.h"
#include "U_SpecialistFrame.h"
#include "service/Params.h"
#include "support/LightManager.h"
#include "support/RemoteConnections.h"
#include "support/TeamViewer.h"

#include <QLabel>
#include <QMessageBox>

TRemoteEvents::TRemoteEvents(QObject* parent) : QObject(parent) {
    fPause.setSingleShot(true);
    // A single-shot timer: every Pause ends in exactly one PauseEnded.
    connect(&fPause, &QTimer::timeout, this, [this] { PauseEnded(); });
}

void TRemoteEvents::WMRemoteEvent(std::uintptr_t wParam, std::intptr_t lParam) {
    // With the hooks unbound, the type reads as −1 and the holder as null, so the event is
    // dropped.
    const int type = RemoteType ? RemoteType() : -1;
    TRemoteConnection* holder = Holder ? Holder() : nullptr;
    if (type == 0) {
        if (lParam != 1 || !holder || !holder->TV || !PasswordStrip) return;
        PasswordStrip->SetPassword(QString::fromStdString(holder->TV->FPassword));
        return;
    }
    if (type != 1) return;
    const auto state = static_cast<std::uint32_t>(wParam);
    // Queuing behind waiting states also keeps the order when a replayed state has started a new
    // pause.
    if (Pausing() || !fWaiting.empty()) {
        fWaiting.push_back(state);
        return;
    }
    LightManagerState(state);
}

void TRemoteEvents::LightManagerState(std::uint32_t state) {
    // Without a progress window, no state is recorded, not even in LMCurrentState.
    if (!Progress) return;
    // State 0 updates the window but does not bring it up.
    if (state != 0) Progress->show();
    LMCurrentState = static_cast<int>(state);
    auto record = [this](const QString& text, int image) {
        Progress->CreateRecord(text, Progress->ImageList1.Get(image));
        Progress->repaint();
    };
    // States that pause set LMPreviousState only when the pause ends, so it lags LMCurrentState
    // until then.
    auto done = [state] { LMPreviousState = static_cast<int>(state); };
    switch (state) {
    case 0: {
        Progress->ResetForm();
        TRemoteConnection* holder = Holder ? Holder() : nullptr;
        if (PasswordStrip && holder && holder->LM)
            PasswordStrip->SetPassword(QString::fromStdString(holder->LM->fPassword));
        break;
    }
    // After the pause, the window is hidden and fCurrentTop moves down by 8.
    case 1:
        Progress->ResetForm();
        record(QStringLiteral("Ошибка старта сервера.\nУдаленный доступ невозможен"), 2);
        Pause([this, done] {
            Progress->hide();
            Progress->fCurrentTop += 8;
            done();
        });
        return;
    // Once the pause ends, the notice shows the caller's name and organisation read from
    // CallerProfile at that moment.
    case 2:
        record(QStringLiteral("Удаленное подключение запущено"), 0);
        Pause([this, done] {
            Progress->hide();
            if (Notice) {
                const TUserProfile caller = CallerProfile.get();
                Notice->FIOLb->setText(
                    FromCp1251(caller.Surname + " " + caller.GivenName + " " + caller.Patronymic));
                Notice->OrganizationLB->setText(FromCp1251(caller.Organization));
                Notice->show();
            }
            done();
        });
        return;
    case 3:
        // The notice goes at once; the progress window closes only after the pause.
        if (Notice) Notice->hide();
        record(QStringLiteral("Удаленное подключение завершено"), 0);
        Pause([this, done] {
            Progress->close();
            done();
        });
        return;
    // Goes straight on, with no pause.
    case 4:
        record(QStringLiteral("В ходе сеанса удаленного подключения\nвыполнена пересылка файлов!"),
               0);
        Progress->fCurrentTop += 8;
        break;
    case 9:
        record(QStringLiteral("Обрыв связи с сервером!"), 2);
        Pause([this, done] {
            Progress->close();
            done();
        });
        return;
    // Other states only update the two state numbers (after showing the window if the state is
    // nonzero).
    default:
        break;
    }
    done();
}

// Stops the pause and drops its pending action and the queued states, so nothing from the old
// holder is shown after it goes.
void TRemoteEvents::HolderReplaced() {
    fPause.stop();
    fAfterPause = nullptr;
    fWaiting.clear();
    if (Notice && Notice->isVisible()) Notice->close();
    // A hidden progress window keeps its records for the next state: they go too.
    if (Progress && Progress->isVisible())
        Progress->close();
    else if (Progress)
        Progress->ResetForm();
}

void TRemoteEvents::Pause(std::function<void()> after) {
    // Any action still pending is replaced.
    fAfterPause = std::move(after);
    fPause.start(PauseMs);
}

void TRemoteEvents::PauseEnded() {
    // std::exchange clears the action before it runs, so it can't run twice. Replay stops as soon
    // as a replayed state starts a new pause.
    if (auto after = std::exchange(fAfterPause, nullptr)) after();
    while (!Pausing() && !fWaiting.empty()) {
        std::uint32_t next = fWaiting.front();
        fWaiting.pop_front();
        LightManagerState(next);
    }
}

// ---- The main window's holder ----

TRemoteWindow TMainFrm::RemoteWindow() {
    TRemoteWindow w;
    w.RemoteEvent = [this](std::uintptr_t wParam, std::intptr_t lParam) {
        RemoteStatus.WMRemoteEvent(wParam, lParam);
    };
    // The box is not modal, stays on top and deletes itself when it closes.
    w.ShowMessage = [](const std::string& text) {
        auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), QString::fromStdString(text),
                                    QMessageBox::Ok);
        box->setObjectName(QStringLiteral("RemoteMessage"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
        box->show();
    };
    // The fallback address is read from the settings, with a built-in default.
    w.FallbackIP = SettingsIni->ReadString("general", "NoIPFallback", kDefaultNoIPFallback);
    return w;
}

void TMainFrm::RemoteMake() {
    // Both host names are read from the settings each time a holder is made.
    tmviewer = std::make_unique<TRemoteConnection>(
        RemoteType, RemoteWindow(), "", "",
        SettingsIni->ReadString("general", "NoIPHost1", kDefaultNoIPHost),
        SettingsIni->ReadString("general", "NoIPHost2", kDefaultNoIPHost), kNoIPPort, true);
}

void TMainFrm::RemoteCreate() {
    // Does nothing while a holder exists. A missing RemoteType key is written as 0 first, so the
    // file carries it from then on.
    if (tmviewer) return;
    if (!SettingsIni->ValueExists("general", "RemoteType"))
        SettingsIni->WriteInteger("general", "RemoteType", 0);
    RemoteType = static_cast<std::uint8_t>(SettingsIni->ReadInteger("general", "RemoteType", 0));
    RemoteMake();
}

void TMainFrm::RemoteRefresh() {
    // The old program is ended on its worker before the new one starts; the strip keeps the
    // old password until the new one comes.
    RemoteStatus.HolderReplaced();
    // HolderReplaced comes before the reset so that no queued state of the old holder is shown.
    // RemoteType is read again because it may have just changed.
    tmviewer.reset();
    RemoteType = static_cast<std::uint8_t>(SettingsIni->ReadInteger("general", "RemoteType", 0));
    RemoteMake();
}

void TMainFrm::RemoteFree() {
    RemoteStatus.HolderReplaced();
    tmviewer.reset();
    // The reset alone is not the end: this waits for the remote workers too.
    WaitRemoteWorkers();
}

void TMainFrm::BindRemote() {
    RemoteStatus.PasswordStrip = SpecialistFrame1;
    RemoteStatus.Progress = LMFrm;
    RemoteStatus.Notice = LMConnectionFrm;
    RemoteStatus.RemoteType = [this] { return static_cast<int>(RemoteType); };
    RemoteStatus.Holder = [this] { return tmviewer.get(); };
    // Both the strip's refresh and a change of remote type in the settings rebuild the holder.
    if (SpecialistFrame1) SpecialistFrame1->OnRefresh = [this] { RemoteRefresh(); };
    Hooks.RemoteTypeChanged = [this] { RemoteRefresh(); };
}
