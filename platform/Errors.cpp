/*
 * Keeps one process-wide error reporter behind a mutex and sends escaped exceptions to it, falling
 * back to standard error when none is set or it throws.
 */
#include "platform/Errors.h"

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex gReporterLock;
ErrorReporter& reporterSlot() {
    static ErrorReporter r;
    return r;
}
} // namespace

void SetErrorReporter(ErrorReporter reporter) {
    std::lock_guard lock(gReporterLock);
    reporterSlot() = std::move(reporter);
}

void ReportError(const std::string& text) {
    // Copied under the lock and called outside it, so a reporter may itself call SetErrorReporter
    // without deadlock.
    ErrorReporter r;
    {
        std::lock_guard lock(gReporterLock);
        r = reporterSlot();
    }
    if (r) {
        try {
            r(text);
            return;
        } catch (...) {
        }
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

void RunGuarded(const std::function<void()>& task) noexcept {
    try {
        task();
    } catch (const SilentAbort&) {
    } catch (const std::exception& e) {
        ReportError(e.what());
    } catch (...) {
        ReportError("unknown error");
    }
}

} // namespace platform
