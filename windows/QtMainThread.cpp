#include "windows/QtMainThread.h"

#include "windows/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <condition_variable>

struct TQtMainThread::Item {
    enum State { Pending, Running, Done, Cancelled };
    platform::Task task;
    State state = Pending;
    std::condition_variable_any changed;
};

TQtMainThread::TQtMainThread() : fGui(std::this_thread::get_id()) {}

TQtMainThread::~TQtMainThread() {
    shutdown();
}

bool TQtMainThread::isMainThread() const {
    return std::this_thread::get_id() == fGui;
}

std::size_t TQtMainThread::waitingSends() const {
    std::lock_guard l(fLock);
    return fWaiting.size();
}

void TQtMainThread::post(platform::Task task) {
    {
        std::lock_guard l(fLock);
        if (fShutDown) return;
    }
    // Queued calls to an object that is gone are dropped by Qt: nothing runs after the end.
    QMetaObject::invokeMethod(
        this, [task = std::move(task)] { RunDispatch(task); }, Qt::QueuedConnection);
}

bool TQtMainThread::send(platform::Task task, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (isMainThread()) {
        RunDispatch(task);
        return true;
    }
    auto item = std::make_shared<Item>();
    item->task = std::move(task);
    {
        std::lock_guard l(fLock);
        if (fShutDown) return false;
        fWaiting.insert(item);
    }
    QMetaObject::invokeMethod(
        this,
        [this, item] {
            {
                std::lock_guard l(fLock);
                if (item->state != Item::Pending) return;
                item->state = Item::Running;
            }
            RunDispatch(item->task);
            platform::Task spent = std::move(item->task);
            std::lock_guard l(fLock);
            item->state = Item::Done;
            item->changed.notify_all();
        },
        Qt::QueuedConnection);

    // Made before the lock is taken: a stop already requested runs the callback inline.
    std::stop_callback wake(stop, [&] {
        std::lock_guard w(fLock);
        item->changed.notify_all();
    });
    std::unique_lock l(fLock);
    // The slices are a second way out: no wake-up can be lost between a check and the wait.
    while (true) {
        if (item->state == Item::Pending && (stop.stop_requested() || fShutDown))
            item->state = Item::Cancelled;
        if (item->state == Item::Done || item->state == Item::Cancelled) break;
        item->changed.wait_for(l, std::chrono::milliseconds(50));
    }
    fWaiting.erase(item);
    return item->state == Item::Done;
}

void TQtMainThread::shutdown() {
    std::lock_guard l(fLock);
    fShutDown = true;
    for (auto& item : fWaiting) {
        if (item->state == Item::Pending) item->state = Item::Cancelled;
        item->changed.notify_all();
    }
}
