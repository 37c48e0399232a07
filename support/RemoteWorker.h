#pragma once
// The one thread of a remote-access integration. Workers run one after another: a new one
// starts its body only once every worker stopped before it has finished, so the program an
// old integration ends is always ended before a new integration starts its own, and an old
// stop can never end a new program. Freeing a worker asks it to stop and never waits for it,
// so the GUI thread is not held while a program is ended; the program's end waits for all.
#include <functional>
#include <memory>
#include <stop_token>

class TRemoteWorker {
  public:
    // `body` runs on the worker's thread with its stop token and a descriptor that becomes
    // readable once a stop is asked, to poll beside the body's own descriptors. The descriptor
    // is -1 when the system had none to give (a full descriptor table): the body then waits
    // in slices of StopPollTimeout() and looks at its stop token after each.
    using Body = std::function<void(std::stop_token stop, int wakeFd)>;

    explicit TRemoteWorker(Body body);
    ~TRemoteWorker();
    TRemoteWorker(const TRemoteWorker&) = delete;
    TRemoteWorker& operator=(const TRemoteWorker&) = delete;

    // Waits until every worker, running or stopped, has finished; those still running are
    // asked to stop first. Used at the program's end.
    static void WaitAll();

    // Makes the stop descriptor of workers started from now on (eventfd() when null); a test
    // gives one that fails as a system out of descriptors does.
    static void SetWakeFdMaker(int (*make)());

    struct State;

  private:
    std::shared_ptr<State> fState;
};

// The poll() limit for a wait that wants `timeoutMs` (-1: no limit) beside `wakeFd`: as asked
// when the descriptor is there, else at most one slice, so that a stop is still seen.
int StopPollTimeout(int wakeFd, int timeoutMs = -1);
