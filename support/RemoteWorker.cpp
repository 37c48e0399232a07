#include "support/RemoteWorker.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct TRemoteWorker::State {
    std::stop_source stop;
    std::jthread thread;
    int wake = -1;
    bool finished = false; // under gLock
    ~State() {
        stop.request_stop();
        if (thread.joinable()) thread.join();
        if (wake >= 0) ::close(wake);
    }
};

namespace {

std::mutex gLock;
std::condition_variable gChanged;
// Every worker not yet seen finished, oldest first.
std::vector<std::shared_ptr<TRemoteWorker::State>> gWorkers;

void Wake(int fd) {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

TRemoteWorker::TRemoteWorker(Body body) : fState(std::make_shared<State>()) {
    fState->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<std::shared_ptr<State>> before;
    {
        std::lock_guard lock(gLock);
        before = gWorkers;
        gWorkers.push_back(fState);
    }
    State* self = fState.get();
    std::stop_token stop = fState->stop.get_token();
    fState->thread =
        std::jthread([self, stop, before = std::move(before), body = std::move(body)]() mutable {
            std::stop_callback onStop(stop, [self] {
                if (self->wake >= 0) Wake(self->wake);
            });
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
            if (!stop.stop_requested()) body(stop, self->wake);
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
