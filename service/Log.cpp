// The program's log, log.txt: one entry per line with its time stamp, secrets masked.
#include "service/Log.h"

#include "service/ByteStrings.h"
#include "service/Params.h"

#include "platform/CodePage.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

using namespace platform::literals;

// ---------------------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------------------

namespace {
// gLogLock guards gLogFileName and is held over each open, write, truncate and close of the log,
// so entries written from different threads never mix within the file.
std::mutex gLogLock;
std::filesystem::path gLogFileName = "log.txt";

// write may take fewer bytes than asked, so the loop goes on from where it stopped; an interrupted
// call (EINTR) is retried, and any other failure throws with errno, possibly after part of the
// entry is already in the file.
void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "log.txt");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Masks the digest response in one line when it is an Authorization header.
void MaskAuthorizationLine(std::string& line) {
    // Leading CR, blanks and tabs are skipped because LogClientRequest and LogServerAnswer join
    // their heading with "\n\r", so the message's first line starts with a CR once the text is
    // split on '\n'.
    std::size_t p = 0;
    while (p < line.size() && (line[p] == '\r' || line[p] == ' ' || line[p] == '\t'))
        ++p;
    std::size_t colon = line.find(':', p);
    if (colon == std::string::npos) return;
    std::string_view name = TrimBlanks(std::string_view(line).substr(p, colon - p));
    if (!SameText(name, "Authorization") && !SameText(name, "Proxy-Authorization")) return;
    // Past the colon come blanks and the scheme word; the loop that follows walks the
    // comma-separated name=value parameters after it.
    std::size_t i = colon + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
        ++i; // the scheme
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ','))
            ++i;
        std::size_t nameStart = i;
        while (i < line.size() && line[i] != '=' && line[i] != ',' && line[i] != ' ' &&
               line[i] != '\t')
            ++i;
        std::string_view param = std::string_view(line).substr(nameStart, i - nameStart);
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // A parameter with no '=' is passed over; the outer loop resumes at the current position,
        // which has already moved past the name.
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t valueStart = i, valueEnd;
        // In a quoted value a backslash skips two bytes, which can step one past the end, hence
        // the clamp below; the value then spans only the bytes between the quotes.
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"')
                i += line[i] == '\\' ? 2 : 1;
            if (i > line.size()) i = line.size();
            valueStart += 1;
            valueEnd = i;
            if (i < line.size()) ++i;
        } else {
            // An unquoted value ends at a comma or a CR, and trailing blanks are trimmed so that
            // the mask replaces only the token itself.
            while (i < line.size() && line[i] != ',' && line[i] != '\r')
                ++i;
            valueEnd = i;
            while (valueEnd > valueStart && IsBlankByte(line[valueEnd - 1]))
                --valueEnd;
        }
        // Only the response parameter is replaced. For example response="abc123" becomes
        // response="********", while username, nonce and uri stay readable.
        if (SameText(param, "response")) {
            static const std::string kMask = "********";
            line.replace(valueStart, valueEnd - valueStart, kMask);
            // Go on after the mask and its closing quote, if any.
            i = valueStart + kMask.size();
            if (i < line.size() && line[i] == '"') ++i;
        }
    }
}
} // namespace

// Each piece between '\n' characters is masked on its own and rejoined with the same '\n'. For
// "a\n" the pieces are "a" and an empty one, so the result is "a\n" again; a final piece with no
// newline is masked too.
std::string MaskLogSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line(
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        MaskAuthorizationLine(line);
        out += line;
        if (nl == std::string_view::npos) break;
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

// The lock makes a write already in progress finish on the old name.
void SetLogFileName(const std::filesystem::path& fileName) {
    std::lock_guard lock(gLogLock);
    gLogFileName = fileName;
}

std::filesystem::path LogFileName() {
    std::lock_guard lock(gLogLock);
    return gLogFileName;
}

namespace {
// The log file itself, never what a symbolic link in its place points at, and the user's
// alone whatever mode an older file had: it holds the SIP traffic of every call.
int OpenLog(int flags) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The mode 0600
    // given here applies only to a new file, so an existing file's mode is checked and changed
    // afterwards through the same descriptor. Anything that is not a regular file is refused with
    // EINVAL. The caller must hold gLogLock, since gLogFileName is read.
    int fd = ::open(gLogFileName.c_str(),
                    flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "log.txt");
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        err = errno;
    // Whichever check failed, the descriptor is closed before throwing so that it does not leak.
    if (err != 0) {
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "log.txt");
    }
    return fd;
}
} // namespace

void EmptyLog() {
    std::lock_guard lock(gLogLock);
    struct stat st {};
    // A link where the log belongs is taken away rather than followed, so the program's log
    // starts afresh in a file of its own.
    if (::lstat(gLogFileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        ::unlink(gLogFileName.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "log.txt");
    ::close(OpenLog(O_TRUNC));
}

void WriteLog(std::string_view text) {
    // The time stamp and the masking are done before the lock is taken, so only the file work is
    // serialized. The ':' in the pattern becomes FormatSettings.TimeSeparator, in the date part as
    // well: day 5 of month 3 at 14:07:09 gives "05:03:", the four-digit year, then " 14:07:09".
    std::string entry = FormatDateTimeStr("dd:mm:yyyy hh:nn:ss", platform::Now());
    entry += ' ';
    entry += MaskLogSecrets(text);
    entry += "\r\n";
    std::lock_guard lock(gLogLock);
    // The file is opened for each entry with O_APPEND, so every entry lands at the end, and a log
    // emptied by EmptyLog is picked up by the next entry.
    int fd = OpenLog(O_APPEND);
    // On a failed write the descriptor is closed and the original exception is rethrown; the
    // result of that close is ignored.
    try {
        WriteAll(fd, entry);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A failing close is reported as a failed entry as well.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "log.txt");
}

void LogClientRequest(std::string_view message) {
    WriteLog(std::string("ЗАПРОС КЛИЕНТА"_cp) + "\n\r" + std::string(message));
}

void LogServerAnswer(std::string_view message) {
    WriteLog(std::string("ОТВЕТ СЕРВЕРА"_cp) + "\n\r" + std::string(message));
}
