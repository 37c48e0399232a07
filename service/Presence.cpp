#include "service/Presence.h"

#include "platform/Errors.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct TPresenceWorker {
    std::mutex lock;
    std::condition_variable_any changed;
    std::deque<std::function<void(std::stop_token)>> waiting;
    static constexpr std::size_t kMaxWaiting = 32;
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
        w.changed.wait(g, st, [&] { return !w.waiting.empty(); });
        if (st.stop_requested()) return;
        auto post = std::move(w.waiting.front());
        w.waiting.pop_front();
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
            if (w.waiting.size() >= TPresenceWorker::kMaxWaiting) w.waiting.pop_front();
            w.waiting.push_back(std::move(post));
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
        w.waiting.clear();
        t = std::move(w.thread);
    }
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
}
