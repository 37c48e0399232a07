/*
 * Starts the remote-control program as a child on a worker thread, reads its piped output through
 * a line reader until the output ends or a stop is asked, and hands the first complete identifier
 * and password over once. The hand-over runs on the GUI thread, which stores both and raises the
 * remote-access event; the identifier is then sent to the agent server. A shared alive flag,
 * cleared before the worker is freed, keeps a hand-over already queued from touching a destroyed
 * object.
 */
#include "support/TeamViewer.h"

#include "platform/CodePage.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "service/SendRequest.h"
#include "support/RemoteWorker.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): a two-byte letter followed
// by a digit is three bytes but two characters.
std::size_t Utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

// A line that reaches kMaxLine bytes sets fOverlong, and everything up to its LF is discarded. A
// trailing piece without an LF waits in fLine for the next Feed.
void TTeamViewerReader::Feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\n') {
            if (!fOverlong) Line(fLine);
            fLine.clear();
            fOverlong = false;
        } else if (fLine.size() >= kMaxLine) {
            fOverlong = true;
        } else if (!fOverlong) {
            fLine += c;
        }
    }
}

void TTeamViewerReader::Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view id = "ID ", password = "PASSWORD ";
    // A value too short is not kept, so a later line of the same kind can still fill it. Once a
    // value is kept, later lines of that kind are ignored.
    if (fID.empty() && line.starts_with(id)) {
        line.remove_prefix(id.size());
        if (Utf8Length(line) >= kMinID) fID = line;
    } else if (fPassword.empty() && line.starts_with(password)) {
        line.remove_prefix(password.size());
        if (Utf8Length(line) >= kMinPassword) fPassword = line;
    }
}

std::filesystem::path TeamViewerProgram(const std::filesystem::path& folder) {
    return RemoteFolder(folder) / "TeamViewer" / "TeamViewer";
}

TTeamViewer::TTeamViewer(TRemoteWindow Handle, const std::string&, const std::string&)
    : fHandle(std::move(Handle)), fAlive(std::make_shared<bool>(true)) {
    const std::string program = TeamViewerProgram(fHandle.Folder).string();
    auto event = fHandle.RemoteEvent;
    auto alive = fAlive;
    TTeamViewer* self = this;
    // Everything is captured by copy; self is only dereferenced on the GUI thread after alive is
    // checked there.
    fWorker = std::make_unique<TRemoteWorker>([=](std::stop_token stop, int wake) {
        std::string error;
        platform::SpawnOptions options;
        options.pipeOutput = true;
        auto child = platform::SpawnProcess(program, {}, options, error);
        // A program that cannot start reports nothing: the strip keeps what it shows.
        if (!child) return;

        TTeamViewerReader reader;
        bool delivered = false;
        char buf[4096];
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{child->output.get(), POLLIN, 0}, {wake, POLLIN, 0}};
            // With a wake descriptor the wait has no limit; with -1 it returns after each slice so
            // the loop condition sees a stop.
            const int ready = ::poll(fds, 2, StopPollTimeout(wake));
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ready == 0) continue; // a slice without a wake descriptor: the stop is looked at
            if (fds[1].revents) break;
            ssize_t n = ::read(child->output.get(), buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
            // Reading goes on after the one delivery, so the pipe is drained to its end.
            if (delivered || !reader.Complete()) continue;
            delivered = true;
            std::string id = reader.ID(), password = reader.Password();
            bool shown = platform::GetMainThread().send(
                [=] {
                    if (!*alive) return;
                    self->FID = id;
                    self->FPassword = password;
                    if (event) event(reinterpret_cast<std::uintptr_t>(self), 1);
                },
                stop);
            // The agent server takes the identifier up to its first NUL.
            if (shown) SendTeamViewerID(platform::Utf8ToCp1251(id.substr(0, id.find('\0'))), stop);
        }
        child->output.reset();
        // The program ended its output by itself: it is left to end on its own unless the
        // integration goes first.
        if (stop.stop_requested() || !platform::AwaitChild(*child, wake, stop))
            platform::EndChild(child->pid, 2s);
    });
}

TTeamViewer::~TTeamViewer() {
    *fAlive = false;
    // fAlive is cleared first so a queued hand-over does nothing; freeing the worker only asks it
    // to stop.
    fWorker.reset();
}
