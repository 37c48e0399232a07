#pragma once
// The message worker: one fetch of every service's new messages at a time, on a thread of its
// own, merged into the session data on the GUI thread. The poll timer belongs to the windows;
// the worker only asks for it to be switched, always from the GUI thread, so that the next
// fetch is due a whole interval after the previous one ended.
#include "service/Chat.h"

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

class TMessageWorker {
  public:
    struct THooks {
        // The poll timer off (a fetch runs) or on anew (a fetch ended).
        std::function<void(bool on)> SetTimerEnabled;
        // A complete fetch has been merged; unseen: some service holds unseen messages.
        std::function<void(bool unseen)> Loaded;
    };

    TMessageWorker() = default;
    TMessageWorker(const TMessageWorker&) = delete;
    TMessageWorker& operator=(const TMessageWorker&) = delete;
    ~TMessageWorker() { Stop(); }

    // GUI thread. Starts a fetch, or, while one runs, switches the timer off and leaves it to
    // the running fetch to switch it on again; false then.
    bool Start();
    // GUI thread. Ends a fetch in flight without waiting for its network transfer; nothing it
    // fetched is merged.
    void Stop();
    bool InFlight() const { return fInFlight.load(); }

    THooks Hooks;

  private:
    void Run(std::stop_token stop);
    void Timer(bool on);

    std::jthread fThread;
    std::atomic<bool> fInFlight{false};
};
