#pragma once
// The hand-off from worker threads to Qt's GUI thread. A send is a queued call whose worker
// waits in short slices, so its stop token and the program's end always release it; Qt's
// blocking queued connection has no such way out and is never used.
#include "platform/MainThread.h"

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

class TQtMainThread : public QObject, public platform::MainThread {
    Q_OBJECT
  public:
    // The GUI thread is the thread that makes it (the one of the application object).
    TQtMainThread();
    // Shuts down and waits until every worker has left send().
    ~TQtMainThread() override;

    bool send(platform::Task task, std::stop_token stop = {}) override;
    void post(platform::Task task) override;
    bool isMainThread() const override;

    // Program end: refuses every further task and releases every waiting send whose task
    // has not started (those return false). A task already running is awaited as always.
    void shutdown();
    // Sends that wait for the GUI thread now.
    std::size_t waitingSends() const;

  private:
    struct Item;
    std::thread::id fGui;
    mutable std::mutex fLock;
    std::condition_variable fLeft;
    std::set<std::shared_ptr<Item>> fWaiting;
    int fInside = 0; // workers inside send()
    bool fShutDown = false;
};
