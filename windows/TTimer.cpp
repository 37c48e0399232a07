/*
 * Drives a QTimer from the enabled flag, interval and handler: the setters store their value and
 * call UpdateTimer, which restarts the QTimer from zero only when all three allow it.
 */
#include "windows/TTimer.h"

#include "windows/Dispatch.h"

TTimer::TTimer(QObject* owner) : QObject(owner) {
    fTimer.setTimerType(Qt::PreciseTimer);
    connect(&fTimer, &QTimer::timeout, this, [this] {
        // A copy: the handler may replace itself or free the timer's owner's state.
        auto handler = fOnTimer;
        if (handler) RunDispatch(handler);
    });
}

void TTimer::UpdateTimer() {
    fTimer.stop();
    if (fEnabled && fInterval > 0 && fOnTimer) fTimer.start(fInterval);
}

void TTimer::SetEnabled(bool value) {
    if (value == fEnabled) return;
    fEnabled = value;
    UpdateTimer();
}

void TTimer::SetInterval(int ms) {
    // A negative interval counts as zero, which keeps the timer stopped.
    if (ms < 0) ms = 0;
    if (ms == fInterval) return;
    fInterval = ms;
    UpdateTimer();
}

void TTimer::SetOnTimer(std::function<void()> handler) {
    fOnTimer = std::move(handler);
    UpdateTimer();
}
