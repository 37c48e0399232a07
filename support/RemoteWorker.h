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
    // readable once a stop is asked, to poll beside the body's own descriptors.
    using Body = std::function<void(std::stop_token stop, int wakeFd)>;

    explicit TRemoteWorker(Body body);
    ~TRemoteWorker();
    TRemoteWorker(const TRemoteWorker&) = delete;
    TRemoteWorker& operator=(const TRemoteWorker&) = delete;

    // Waits until every worker, running or stopped, has finished; those still running are
    // asked to stop first. Used at the program's end.
    static void WaitAll();

    struct State;

  private:
    std::shared_ptr<State> fState;
};
