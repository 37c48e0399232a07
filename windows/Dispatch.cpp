/*
 * Routes error texts to a modal box. Each text is decoded as UTF-8 or Windows-1251, then shown on
 * the GUI thread directly or posted there from other threads. It goes to the hook instead of the
 * box when a hook is set. The application object installs the error reporter for its lifetime and
 * wraps every event delivery in the guard.
 */
#include "windows/Dispatch.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"

#include <QMessageBox>
#include <QThread>
#include <mutex>
#include <stdexcept>

namespace {
// Guards only the hook slot. The hook is copied out under the lock and called after release, so a
// hook that calls SetErrorBoxHook does not deadlock on this non-recursive mutex.
std::mutex gHookLock;
ErrorBoxHook& hookSlot() {
    static ErrorBoxHook h;
    return h;
}

bool ValidUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        // DecodeUtf8 advances i. A replacement result counts as invalid unless the three bytes it
        // consumed are themselves an encoded U+FFFD.
        if (platform::DecodeUtf8(s, i) == 0xFFFD &&
            !(i - at == 3 && s.compare(at, 3, "\xEF\xBF\xBD") == 0))
            return false;
    }
    return true;
}

void ShowOnGuiThread(const QString& text) {
    ErrorBoxHook hook;
    {
        std::lock_guard l(gHookLock);
        hook = hookSlot();
    }
    if (hook) {
        hook(text);
        return;
    }
    StandardBox(QMessageBox::Critical, text);
}
} // namespace

void StandardBox(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString ErrorText(const std::string& text) {
    if (ValidUtf8(text)) return QString::fromStdString(text);
    return QString::fromStdString(platform::Cp1251ToUtf8(text));
}

void SetErrorBoxHook(ErrorBoxHook hook) {
    std::lock_guard l(gHookLock);
    hookSlot() = std::move(hook);
}

void ShowErrorBox(const std::string& text) {
    QString shown = ErrorText(text);
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        // The box's own events pass the guard too; a failing hook must not loop back here.
        try {
            ShowOnGuiThread(shown);
        } catch (...) {
        }
        return;
    }
    try {
        // shown is captured by value, since this frame is gone by the time the GUI thread runs the
        // task.
        platform::GetMainThread().post([shown] { ShowOnGuiThread(shown); });
    } catch (const std::logic_error&) {
        // No hand-off yet (or any more): standard error is all there is.
        std::fprintf(stderr, "%s\n", shown.toLocal8Bit().constData());
    }
}

void RunDispatch(const std::function<void()>& task) noexcept {
    platform::RunGuarded(task);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    platform::SetErrorReporter([](const std::string& text) { ShowErrorBox(text); });
}

TApplication::~TApplication() {
    platform::SetErrorReporter(nullptr);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    // Stays false when the guard swallows an exception thrown by the handler.
    bool handled = false;
    RunDispatch([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}
