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
    // A worker let go by the shutdown still touches the lock on its way out.
    std::unique_lock l(fLock);
    fLeft.wait(l, [&] { return fInside == 0; });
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
        ++fInside;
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

    // The callback touches only the item, so nothing of this object is used once the worker
    // has said it left. A wake-up that comes between a check and the wait is caught by the
    // next slice.
    std::stop_callback wake(stop, [&] { item->changed.notify_all(); });
    std::unique_lock l(fLock);
    while (true) {
        if (item->state == Item::Pending && (stop.stop_requested() || fShutDown))
            item->state = Item::Cancelled;
        if (item->state == Item::Done || item->state == Item::Cancelled) break;
        item->changed.wait_for(l, std::chrono::milliseconds(50));
    }
    fWaiting.erase(item);
    bool done = item->state == Item::Done;
    --fInside;
    fLeft.notify_all();
    return done;
}

void TQtMainThread::shutdown() {
    std::lock_guard l(fLock);
    fShutDown = true;
    for (auto& item : fWaiting) {
        if (item->state == Item::Pending) item->state = Item::Cancelled;
        item->changed.notify_all();
    }
}
