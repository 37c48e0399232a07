#include "service/Presence.h"

#include "platform/Errors.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct TPresenceWorker {
    std::mutex lock;
    std::condition_variable_any changed;
    std::deque<std::function<void(std::stop_token)>> waiting;
    static constexpr std::size_t kMaxWaiting = 32;
    bool busy = false;
    bool running = false; // the thread serves the queue; it ends once the queue is empty
    std::jthread thread;
};

// Never destroyed: a post may be made while the program's statics are going away.
TPresenceWorker& Worker() {
    static auto* w = new TPresenceWorker;
    return *w;
}

void Serve(TPresenceWorker& w, std::stop_token st) {
    std::unique_lock g(w.lock);
    // An idle worker ends, so that none is left running when the program ends.
    while (!w.waiting.empty() && !st.stop_requested()) {
        auto post = std::move(w.waiting.front());
        w.waiting.pop_front();
        w.busy = true;
        g.unlock();
        platform::RunGuarded([&] { post(st); });
        g.lock();
        w.busy = false;
        w.changed.notify_all();
    }
    w.running = false;
    w.changed.notify_all();
}

} // namespace

void PostPresence(std::function<void(std::stop_token)> post) {
    TPresenceWorker& w = Worker();
    std::lock_guard g(w.lock);
    if (w.waiting.size() >= TPresenceWorker::kMaxWaiting) w.waiting.pop_front();
    w.waiting.push_back(std::move(post));
    if (!w.running) {
        // A post on its way at the end must be gone before the statics that it reads.
        static const bool atExit = [] { return std::atexit(StopPresencePosts) == 0; }();
        (void)atExit;
        if (w.thread.joinable()) w.thread.join(); // it has left the queue already
        w.running = true;
        w.thread = std::jthread([&w](std::stop_token st) { Serve(w, st); });
    }
}

void StopPresencePosts() {
    TPresenceWorker& w = Worker();
    std::jthread t;
    {
        std::lock_guard g(w.lock);
        t = std::move(w.thread);
        w.waiting.clear();
    }
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
    std::lock_guard g(w.lock);
    w.busy = false;
    w.running = false;
}

void DrainPresencePosts() {
    TPresenceWorker& w = Worker();
    std::unique_lock g(w.lock);
    w.changed.wait(g, [&] { return w.waiting.empty() && !w.busy; });
}
