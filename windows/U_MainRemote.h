#pragma once
// The main window's side of remote access: the remote-access event of both programs, with
// the second program's progress records, their 3-second pauses on a timer (later states wait
// their turn, in order, while the GUI goes on), the password strip and the connection notice.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>

class TRemoteConnection;
class TSpecialistFrame;
class TLMFrm;
class TLMConnectionFrm;

class TRemoteEvents : public QObject {
    Q_OBJECT
  public:
    explicit TRemoteEvents(QObject* parent = nullptr);

    // What the events reach; bound by the main window (and by tests).
    TSpecialistFrame* PasswordStrip = nullptr;
    TLMFrm* Progress = nullptr;
    TLMConnectionFrm* Notice = nullptr;
    std::function<int()> RemoteType;
    std::function<TRemoteConnection*()> Holder;
    // The pause after a record that the user must read.
    int PauseMs = 3000;

    void WMRemoteEvent(std::uintptr_t wParam, std::intptr_t lParam);
    // The holder goes (a refresh, the settings, a reconnect, the end): its states waiting
    // behind a pause and the pause's own next step are dropped, and its records and its
    // connection notice are taken off the screen, so that nothing of a server that is gone
    // shows afterwards.
    void HolderReplaced();
    // Whether a pause is running (later states wait for it).
    bool Pausing() const { return fPause.isActive(); }
    std::size_t Waiting() const { return fWaiting.size(); }

  private:
    void LightManagerState(std::uint32_t state);
    void Pause(std::function<void()> after);
    void PauseEnded();

    QTimer fPause;
    std::function<void()> fAfterPause;
    std::deque<std::uint32_t> fWaiting;
};
