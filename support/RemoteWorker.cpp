#include "support/RemoteWorker.h"

#include "platform/StopWaker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct TRemoteWorker::State {
    std::stop_source stop;
    std::jthread thread;
    bool finished = false; // under gLock
    ~State() {
        stop.request_stop();
        if (thread.joinable()) thread.join();
    }
};

namespace {

std::mutex gLock;
std::condition_variable gChanged;
// Every worker not yet seen finished, oldest first.
std::vector<std::shared_ptr<TRemoteWorker::State>> gWorkers;
std::atomic<int (*)()> gMakeWakeFd{nullptr};
// Short enough for a refresh or the program's end, long enough to cost nothing while idle.
constexpr int kStopSliceMs = 200;

} // namespace

TRemoteWorker::TRemoteWorker(Body body) : fState(std::make_shared<State>()) {
    std::vector<std::shared_ptr<State>> before;
    {
        std::lock_guard lock(gLock);
        before = gWorkers;
        gWorkers.push_back(fState);
    }
    State* self = fState.get();
    std::stop_token stop = fState->stop.get_token();
    fState->thread = std::jthread([self, stop, before = std::move(before), body = std::move(body),
                                   makeFd = gMakeWakeFd.load()]() mutable {
        platform::StopWaker waker(stop, makeFd);
        {
            // The predecessors end their programs first. A stop meanwhile means this
            // worker's program is not wanted any more; it still waits its turn to finish.
            std::unique_lock lock(gLock);
            gChanged.wait(lock, [&] {
                return std::all_of(before.begin(), before.end(),
                                   [](const auto& s) { return s->finished; });
            });
            before.clear();
        }
        if (!stop.stop_requested()) body(stop, waker.fd());
        std::lock_guard lock(gLock);
        self->finished = true;
        gChanged.notify_all();
    });
}

TRemoteWorker::~TRemoteWorker() {
    fState->stop.request_stop();
    std::lock_guard lock(gLock);
    // Finished workers leave the list (their threads are done, so joining them is at once);
    // the others stay until they finish, so that later workers wait for them.
    std::erase_if(gWorkers, [](const std::shared_ptr<State>& s) { return s->finished; });
}

void TRemoteWorker::WaitAll() {
    std::vector<std::shared_ptr<State>> all;
    {
        std::lock_guard lock(gLock);
        all = gWorkers;
    }
    for (auto& s : all)
        s->stop.request_stop();
    {
        std::unique_lock lock(gLock);
        gChanged.wait(lock, [&] {
            return std::all_of(all.begin(), all.end(), [](const auto& s) { return s->finished; });
        });
        std::erase_if(gWorkers, [](const std::shared_ptr<State>& s) { return s->finished; });
    }
    all.clear(); // joins: each thread is past its last step
}

void TRemoteWorker::SetWakeFdMaker(int (*make)()) {
    gMakeWakeFd = make;
}

int StopPollTimeout(int wakeFd, int timeoutMs) {
    if (wakeFd >= 0) return timeoutMs;
    return timeoutMs < 0 ? kStopSliceMs : std::min(timeoutMs, kStopSliceMs);
}
