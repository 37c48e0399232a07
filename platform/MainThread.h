#pragma once
// The only road from a worker thread to the GUI thread. `send` waits for the task to run and
// can be cancelled, so a worker never hangs on a GUI thread that is shutting down or on an
// owner that is going away; `post` queues and returns at once.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform {

using Task = std::function<void()>;

class MainThread {
public:
    virtual ~MainThread() = default;
    // Runs task on the GUI thread and waits until it has run. Inline when called on the GUI
    // thread. Returns false, without running it, when `stop` is requested before the task
    // starts or the GUI thread shuts down; once started the task always runs to its end.
    virtual bool send(Task task, std::stop_token stop = {}) = 0;
    // Queues task for the GUI thread; dropped silently at shutdown.
    virtual void post(Task task) = 0;
    virtual bool isMainThread() const = 0;
};

// The program-wide hand-off. The windows install theirs at start; tests install a loop.
void SetMainThread(MainThread* mt);
MainThread& GetMainThread();

// A task queue that whichever thread calls run() serves as "the GUI thread". Console tools
// use it directly; LoopThread runs one on a thread of its own.
class EventLoop : public MainThread {
public:
    EventLoop();
    ~EventLoop() override;

    bool send(Task task, std::stop_token stop = {}) override;
    void post(Task task) override;
    bool isMainThread() const override;

    // Serves tasks until quit(); the calling thread becomes the loop's thread.
    void run();
    // Serves tasks for at most `ms` milliseconds (or until quit); returns early on quit.
    void runFor(int ms);
    // Serves tasks until done() holds (asked before each task and after it) or the deadline
    // passes; sleeps while nothing is queued. Returns done().
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
    // Runs what is queued now, without waiting.
    void processPending();
    void quit();
    // Refuses every further task and cancels the queued sends; used at program end.
    void shutdown();
    // Makes the calling thread the loop's thread without running (for inline sends).
    void adoptCurrentThread();

private:
    struct Item;
    bool runOne(std::unique_lock<std::mutex>& lock);

    mutable std::mutex fLock;
    std::condition_variable fWake;
    std::deque<std::shared_ptr<Item>> fQueue;
    std::thread::id fOwner;
    bool fQuit = false;
    bool fShutDown = false;
};

// An EventLoop on its own thread: the GUI thread of tests.
class LoopThread : public MainThread {
public:
    LoopThread();
    ~LoopThread() override;
    bool send(Task task, std::stop_token stop = {}) override { return fLoop.send(std::move(task), stop); }
    void post(Task task) override { fLoop.post(std::move(task)); }
    bool isMainThread() const override { return fLoop.isMainThread(); }
    // Waits until everything queued before this call has run.
    void drain();
    void stop();

private:
    EventLoop fLoop;
    std::thread fThread;
};

} // namespace platform
