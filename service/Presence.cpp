/*
 * Keeps one worker record, made on first use, shared by the three calls below. PostPresence either
 * stores the post as the only waiting one and wakes the worker, or, with the worker off, runs it
 * on the caller with an empty stop token. Serve takes the waiting post out under the lock and runs
 * it unlocked, so a newer post can replace the next one meanwhile. StopPresencePosts moves the
 * thread out under the lock but joins outside it, because Serve must take the lock again to leave
 * its wait.
 */
#include "service/Presence.h"

#include "platform/Errors.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

struct TPresenceWorker {
    std::mutex lock;
    std::condition_variable_any changed;
    std::function<void(std::stop_token)> waiting; // the newest state not yet on its way
    bool on = false;
    std::jthread thread;
};

TPresenceWorker& Worker() {
    static TPresenceWorker w;
    return w;
}

void Serve(TPresenceWorker& w, std::stop_token st) {
    std::unique_lock g(w.lock);
    for (;;) {
        w.changed.wait(g, st, [&] { return static_cast<bool>(w.waiting); });
        if (st.stop_requested()) return;
        // Emptying waiting here makes the wait predicate false again, so the worker sleeps after
        // this post unless a newer one arrives while it runs.
        auto post = std::exchange(w.waiting, nullptr);
        g.unlock();
        platform::RunGuarded([&] { post(st); });
        g.lock();
    }
}

} // namespace

void PostPresence(std::function<void(std::stop_token)> post) {
    TPresenceWorker& w = Worker();
    {
        std::lock_guard g(w.lock);
        if (w.on) {
            w.waiting = std::move(post);
            w.changed.notify_all();
            return;
        }
    }
    post({});
}

void StartPresencePosts() {
    TPresenceWorker& w = Worker();
    std::lock_guard g(w.lock);
    if (w.on) return;
    w.on = true;
    w.thread = std::jthread([&w](std::stop_token st) { Serve(w, st); });
}

void StopPresencePosts() {
    TPresenceWorker& w = Worker();
    std::jthread t;
    {
        std::lock_guard g(w.lock);
        w.on = false;
        w.waiting = nullptr;
        t = std::move(w.thread);
    }
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
}
