#pragma once
// Work that cannot be interrupted (a name lookup) run on a thread of its own, so that the
// thread waiting for it can leave on a stop. The work owns copies of everything it touches
// and ends on its own; a caller that left gets nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

// f's result, or nothing when stop came first and the result did not follow within `grace`.
// Nothing too when no thread could be made for the work; `failed` (when given) then tells
// why, so that the caller can say so instead of taking it for a stop.
template <class T>
std::optional<T> Abandonable(std::function<T()> f, std::stop_token stop,
                             std::chrono::milliseconds grace = {},
                             std::error_code* failed = nullptr) {
    struct Shared {
        std::mutex lock;
        std::condition_variable_any done;
        std::optional<T> value;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, f = std::move(f)] {
            T v = f();
            std::lock_guard l(shared->lock);
            shared->value = std::move(v);
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        if (failed) *failed = e.code();
        return std::nullopt;
    }
    std::unique_lock l(shared->lock);
    auto ready = [&] { return shared->value.has_value(); };
    if (!shared->done.wait(l, stop, ready) && grace.count() > 0)
        shared->done.wait_for(l, grace, ready);
    return shared->value;
}
