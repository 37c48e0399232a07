/*
 * Sends the service client's window calls to whichever TClientUi is installed, falling back to one
 * process-wide recording instance. It also runs tasks on the GUI thread, through the main-thread
 * hand-off or inline when none exists or this already is that thread.
 */
#include "service/ClientUi.h"

#include "platform/Errors.h"
#include "platform/MainThread.h"

#include <atomic>
#include <stdexcept>

namespace {
// Atomic, so any thread may install or reset the implementation while others look it up; null
// selects the recording default.
std::atomic<TClientUi*> gUi{nullptr};
}

std::string TRecordingUi::EditorText() {
    std::lock_guard lock(fLock);
    return fEditor;
}

void TRecordingUi::ClearEditor() {
    std::lock_guard lock(fLock);
    fEditor.clear();
    fEvents.push_back("ClearEditor");
}

void TRecordingUi::SetEditorText(const std::string& text) {
    std::lock_guard lock(fLock);
    fEditor = text;
}

std::vector<std::string> TRecordingUi::Events() const {
    std::lock_guard lock(fLock);
    return fEvents;
}

void TRecordingUi::ClearEvents() {
    std::lock_guard lock(fLock);
    fEvents.clear();
}

void TRecordingUi::add(std::string event) {
    std::lock_guard lock(fLock);
    fEvents.push_back(std::move(event));
}

TRecordingUi& DefaultClientUi() {
    static TRecordingUi ui;
    return ui;
}

void SetClientUi(TClientUi* ui) {
    gUi.store(ui);
}

TClientUi& GetClientUi() {
    TClientUi* ui = gUi.load();
    return ui ? *ui : DefaultClientUi();
}

bool RunOnGuiThread(const std::function<void()>& task, std::stop_token stop) {
    platform::MainThread* mt = nullptr;
    try {
        mt = &platform::GetMainThread();
    } catch (const std::logic_error&) {
        mt = nullptr;
    }
    if (!mt || mt->isMainThread()) {
        if (stop.stop_requested()) return false;
        // The same guard as a hand-off: a failing window never turns a request into a throw.
        platform::RunGuarded(task);
        return true;
    }
    return mt->send(task, stop);
}
