#include "service/MessageWorker.h"

#include "platform/Errors.h"
#include "platform/MainThread.h"

void TMessageWorker::Timer(bool on) {
    if (Hooks.SetTimerEnabled) Hooks.SetTimerEnabled(on);
}

bool TMessageWorker::Start() {
    Timer(false);
    if (fInFlight) return false;
    // The previous fetch has handed off by now; only its thread's return is left to wait for.
    if (fThread.joinable()) fThread.join();
    fInFlight = true;
    fThread = std::jthread([this](std::stop_token stop) { Run(stop); });
    return true;
}

void TMessageWorker::Stop() {
    if (fThread.joinable()) {
        // The transfer ends at once on the stop, and a hand-off not yet begun is given up, so
        // this never waits for the network nor for the GUI thread it runs on.
        fThread.request_stop();
        fThread.join();
    }
    fInFlight = false;
}

void TMessageWorker::Run(std::stop_token stop) {
    TFetchResult result;
    try {
        result = FetchMessagesCopy(stop);
    } catch (const std::exception&) {
        // Nothing merged; the poll goes on from the hand-off below.
        result = TFetchResult{};
    }
    platform::GetMainThread().send(
        [this, &result] {
            fInFlight = false;
            bool unseen = false;
            if (result.complete) {
                unseen = MergeFetchResult(result);
                // Only a fetch that was read whole ends the history load: a failed first
                // fetch must not let the next one mark the whole history unread.
                MessagesLoading = false;
            }
            // Off and on, so that the interval counts from now even when something switched
            // the timer on while this fetch ran.
            Timer(false);
            Timer(true);
            if (result.complete && Hooks.Loaded) Hooks.Loaded(unseen);
        },
        stop);
}
