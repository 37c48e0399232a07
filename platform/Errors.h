#pragma once
#include <exception>
#include <functional>
#include <string>

namespace platform {

// The silent abort: an operation stops early and nobody is told. Every thread body and every
// hand-off drops it without a word; any other exception reaches the error box.
class SilentAbort : public std::exception {
  public:
    const char* what() const noexcept override { return "silent abort"; }
};

// Where errors that escape a task are shown. The windows put the standard error box here;
// until then, and in tests and console tools, the text goes to standard error.
using ErrorReporter = std::function<void(const std::string& text)>;
void SetErrorReporter(ErrorReporter reporter);
void ReportError(const std::string& text);

// Runs a task inside the one guard: the silent abort is dropped, anything else reported.
// Never throws.
void RunGuarded(const std::function<void()>& task) noexcept;

// Runs an operation whose failure the object has already stored (a SIP or STUN step that
// aborted silently): the caller goes on; any other exception still passes.
template <class F> void Quietly(F&& f) {
    try {
        f();
    } catch (const SilentAbort&) {
    }
}

} // namespace platform
