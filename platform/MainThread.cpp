#include "platform/MainThread.h"

#include "platform/Errors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace platform {

namespace {
std::atomic<MainThread*> gMainThread{nullptr};
}

void SetMainThread(MainThread* mt) {
    gMainThread.store(mt);
}

MainThread& GetMainThread() {
    MainThread* mt = gMainThread.load();
    if (!mt) throw std::logic_error("no main-thread hand-off installed");
    return *mt;
}

struct EventLoop::Item {
    enum State { Pending, Running, Done, Cancelled };
    Task task;
    bool waited = false;
    State state = Pending;
    std::condition_variable_any done;
};

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
    shutdown();
}

bool EventLoop::isMainThread() const {
    std::lock_guard lock(fLock);
    return fOwner == std::this_thread::get_id();
}

void EventLoop::adoptCurrentThread() {
    std::lock_guard lock(fLock);
    fOwner = std::this_thread::get_id();
}

void EventLoop::post(Task task) {
    auto item = std::make_shared<Item>();
    item->task = std::move(task);
    bool wasEmpty;
    {
        std::lock_guard lock(fLock);
        if (fShutDown) return;
        wasEmpty = fQueue.empty();
        fQueue.push_back(std::move(item));
    }
    // Only the loop's own thread waits here, and only for an empty queue: a task added
    // behind others is found without waking it again. Woken after the lock is let go, it
    // does not wake only to wait for the lock.
    if (wasEmpty) fWake.notify_one();
}

bool EventLoop::send(Task task, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (isMainThread()) {
        RunGuarded(task);
        return true;
    }
    auto item = std::make_shared<Item>();
    item->task = std::move(task);
    item->waited = true;
    // Made before the lock is taken: a callback for an already requested stop runs inline.
    std::stop_callback wake(stop, [&] {
        std::lock_guard l(fLock);
        item->done.notify_all();
    });
    std::unique_lock lock(fLock);
    if (fShutDown) return false;
    bool wasEmpty = fQueue.empty();
    fQueue.push_back(item);
    if (wasEmpty) fWake.notify_one();
    // The wait ends when the task is done, or when the caller's owner cancels while the task
    // still waits in the queue (a running task is always awaited: it may touch the caller).
    item->done.wait(lock, [&] {
        if (item->state == Item::Pending && stop.stop_requested()) item->state = Item::Cancelled;
        return item->state == Item::Done || item->state == Item::Cancelled;
    });
    return item->state == Item::Done;
}

bool EventLoop::runOne(std::unique_lock<std::mutex>& lock) {
    while (!fQueue.empty()) {
        auto item = std::move(fQueue.front());
        fQueue.pop_front();
        if (item->state != Item::Pending) continue;
        item->state = Item::Running;
        lock.unlock();
        RunGuarded(item->task);
        item->task = nullptr;
        lock.lock();
        item->state = Item::Done;
        // Only a sender waits for its task.
        if (item->waited) item->done.notify_all();
        return true;
    }
    return false;
}

void EventLoop::run() {
    std::unique_lock lock(fLock);
    fOwner = std::this_thread::get_id();
    fQuit = fShutDown; // a loop shut down before it ran must not wait for ever
    while (!fQuit) {
        if (!runOne(lock)) fWake.wait(lock, [&] { return fQuit || !fQueue.empty(); });
    }
}

void EventLoop::runFor(int ms) {
    runUntil([] { return false; },
             std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

bool EventLoop::runUntil(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(fLock);
    fOwner = std::this_thread::get_id();
    fQuit = fShutDown;
    while (!fQuit) {
        lock.unlock();
        bool met = done();
        lock.lock();
        if (met) return true;
        if (runOne(lock)) continue;
        if (!fWake.wait_until(lock, deadline, [&] { return fQuit || !fQueue.empty(); })) break;
    }
    lock.unlock();
    return done();
}

void EventLoop::processPending() {
    std::unique_lock lock(fLock);
    fOwner = std::this_thread::get_id();
    std::size_t n = fQueue.size();
    while (n-- > 0 && runOne(lock)) {
    }
}

void EventLoop::quit() {
    std::lock_guard lock(fLock);
    fQuit = true;
    fWake.notify_all();
}

void EventLoop::shutdown() {
    std::lock_guard lock(fLock);
    fShutDown = true;
    fQuit = true;
    for (auto& item : fQueue) {
        if (item->state == Item::Pending) item->state = Item::Cancelled;
        item->done.notify_all();
    }
    fQueue.clear();
    fWake.notify_all();
}

LoopThread::LoopThread() {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    fThread = std::thread([&] {
        fLoop.adoptCurrentThread();
        {
            // Notified under the lock: the constructor's cv lives on its stack and is gone
            // as soon as the constructor sees `started`.
            std::lock_guard l(m);
            started = true;
            cv.notify_all();
        }
        fLoop.run();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return started; });
}

LoopThread::~LoopThread() {
    stop();
}

void LoopThread::drain() {
    fLoop.send([] {});
}

void LoopThread::stop() {
    fLoop.shutdown();
    if (fThread.joinable()) fThread.join();
}

} // namespace platform
