#pragma once
// The main window's side of staying connected through a whole day: the connection check, the
// reconnect, the hourly SIP re-login, the registration check on its worker, the SIP login's
// retries while only the SIP server is away, the keep-alive of the SIP connection, the
// log-out, the exit, the end of the desktop session by a signal, and a second start. It is
// owned by the main window, which hands it its objects through the main window itself; every
// other window is reached through the main window's hooks.
#include "telephony/TCP.h"

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class TMainFrm;
class TSIPClient;
class QSocketNotifier;
struct TMainSessionLookups;

class TMainSession : public QObject {
    Q_OBJECT
  public:
    explicit TMainSession(TMainFrm& main);
    ~TMainSession() override;
    TMainSession(const TMainSession&) = delete;
    TMainSession& operator=(const TMainSession&) = delete;

    // The pauses between SIP login attempts while the SIP server does not answer, in seconds;
    // the last one repeats.
    static constexpr int kSipRetrySeconds[] = {5, 10, 20, 40, 60};
    // The length of those seconds (tests shorten it).
    int RetrySecondMs = 1000;
    // How long the exit waits for CANCELLOGIN before it goes on without its answer.
    int CancelLoginWaitMs = 2000;

    // Every session (a login, a reconnect, a log-out) gets a number of its own; whatever
    // belongs to an earlier one is dropped when it comes back.
    std::uint64_t Generation() const { return fGeneration; }
    void NewGeneration() { ++fGeneration; }
    // Another registration took over, or the SIP server refused our credentials: nothing
    // logs in again by itself until the user does.
    bool Blocked() const { return fBlocked; }
    // The connection check found the computer offline; the reconnect or a log-out ends this.
    bool WentOffline() const { return fWentOffline; }
    // The hourly re-login fell into a call and waits for its end.
    bool ReloginPending() const { return fReloginPending; }
    // The next pause of the SIP retries, 0 when none is armed.
    int SipRetryPause() const;
    // How many SIP logins the session has started (first, retries, hourly).
    int SipLogins() const { return fSipLogins; }
    // Whether a call is under way (dialling, ringing, talking, ending).
    bool InCall() const;

    // The main window's timers and the one-second watch.
    void ConnectTimerTimer();
    void Watch();
    void RegisterTimerTimer();
    void ConformRegTimer();
    void ConformRegResult(std::uint64_t generation, int result);
    // The reconnect: the old session is left and the login sequence runs again.
    void Reconnect();
    // A SIP login at the SIP server of the settings; a host name is looked up and the
    // connection made on a worker, the rest is done on the GUI thread once it is in. A
    // failure shows the offline view and arms the retries. The hourly one gives way to a
    // call that has begun meanwhile.
    void SipLogin(bool hourly = false);
    // A SIP connect is under way on its worker.
    bool SipConnecting() const;
    // Runs before the call handling sees a step of the SIP client.
    void SIPStep(TSIPClient& Sender);

    // The login sequence ends: the timers of the session, as far as nothing blocks them.
    void LoginDone();

    // "Завершить сеанс" and "Закрыть программу".
    void Logout();
    void Exit();
    // A call under way is ended as the user's hang-up would: BYE, RTCP BYE, media closed.
    void EndCall();
    // The destruction's leaving of both servers; CANCELLOGIN waits at most CancelLoginWaitMs.
    void LeaveServers();
    // Ends every worker of the session; none of them is waited for beyond its transfer.
    void StopWorkers();

    // Another start of the program asked this one to show itself.
    void SecondStart();

    // The STUN servers of the settings: kept for every SIP connect, and asked now, a host
    // name looked up on a worker first.
    void AskStun(const std::vector<std::string>& hosts);

    // SIGTERM, SIGINT and SIGHUP end the program through the event loop, as the exit does.
    void WatchSignals();
    // The exit a signal asks for (also for tests, without a signal).
    void SignalExit(int signo);

    TKeepAlive KeepAlive;

  private:
    struct TConnectAttempt;
    void Retry();
    // The connection of a SIP login is in (or failed): it goes on unless the session moved on.
    void SipConnected(std::uint64_t generation, std::uint64_t attempt, bool hourly,
                      TConnectedSocket& socket);
    // Every SIP connect asks STUN anew. A connect after an offline spell announces the
    // connection's own address until STUN answers, so a changed network is followed and an
    // old answer never used; the hourly one keeps the address learnt until a new answer.
    void RenewPublicAddress(bool hourly);
    // Looks host up on a worker; then runs on the GUI thread once the answer is in.
    void LookUp(const std::string& host, std::function<void()> then);
    void ArmSipRetry();
    void DisarmSipRetry();
    // CANCELLOGIN of the session that ends here, with no presence of it posted afterwards.
    void CancelAgentSession();
    void ResetForLogout();

    TMainFrm& fMain;
    std::uint64_t fGeneration = 1;
    bool fBlocked = false;
    bool fReloginPending = false;
    // The computer was found offline: back online the whole session is renewed.
    bool fWentOffline = false;
    int fSipLogins = 0;
    int fRetryIndex = -1; // -1: no retry armed
    QTimer fRetry;

    // The SIP connects on their workers; only the newest one's connection is taken.
    std::vector<std::unique_ptr<TConnectAttempt>> fConnects;
    std::uint64_t fConnectAttempt = 0;
    std::vector<std::string> fStunHosts;
    // Lets a hand-back queued for the GUI thread see whether this object still lives.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);

    // The one registration check in flight, if any.
    std::jthread fConformReg;
    std::shared_ptr<std::atomic<bool>> fConformRegDone;
    // The name look-ups of the SIP and STUN servers still awaited.
    std::unique_ptr<TMainSessionLookups> fLookupState;

    QSocketNotifier* fSignals = nullptr;
};
