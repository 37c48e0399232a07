// The ini engine: the text reader and writer, and the settings object on a file.
#include "service/IniFile.h"

#include "service/ByteStrings.h"
#include "service/Params.h"

#include "platform/Errors.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// Ini text
// ---------------------------------------------------------------------------------------

namespace {

// One line of an ini text, as it stands and as it reads.
struct IniLine {
    std::size_t begin = 0, end = 0; // the line in the text, without its line break
    std::size_t next = 0;           // where the following line starts
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name;  // section or key name
    std::string_view value; // the value as read (trimmed, quotes removed)
};

std::vector<IniLine> ParseIni(std::string_view text) {
    std::vector<IniLine> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        IniLine l;
        l.begin = pos;
        std::size_t nl = text.find('\n', pos);
        l.end = nl == std::string_view::npos ? text.size() : nl;
        l.next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view body = TrimBlanks(text.substr(l.begin, l.end - l.begin));
        if (!body.empty() && body.front() == '[') {
            std::size_t close = body.find(']');
            if (close != std::string_view::npos) {
                l.kind = IniLine::Section;
                l.name = TrimBlanks(body.substr(1, close - 1));
            }
        } else if (!body.empty() && body.front() != ';') {
            std::size_t eq = body.find('=');
            if (eq != std::string_view::npos) {
                l.kind = IniLine::Key;
                l.name = TrimBlanks(body.substr(0, eq));
                std::string_view v = TrimBlanks(body.substr(eq + 1));
                if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
                    v.back() == v.front())
                    v = v.substr(1, v.size() - 2);
                l.value = v;
            }
        }
        lines.push_back(l);
        pos = l.next;
    }
    return lines;
}

// Index of the line of section/key, or -1. Keys before the first section belong to none.
long FindKeyLine(const std::vector<IniLine>& lines, std::string_view section,
                 std::string_view key) {
    bool inSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const IniLine& l = lines[i];
        if (l.kind == IniLine::Section)
            inSection = SameText(l.name, section);
        else if (inSection && l.kind == IniLine::Key && SameText(l.name, key))
            return static_cast<long>(i);
    }
    return -1;
}

void CheckName(std::string_view name, const char* what) {
    std::string_view t = TrimBlanks(name);
    if (t.empty() || t.size() != name.size() ||
        name.find_first_of("=[]\n\r") != std::string_view::npos || name.front() == ';')
        throw std::invalid_argument(std::string("invalid ini ") + what + " name");
}

std::string_view LineBreakOf(std::string_view text) {
    std::size_t nl = text.find('\n');
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

} // namespace

std::optional<std::string> IniFindValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
    auto lines = ParseIni(text);
    long i = FindKeyLine(lines, section, key);
    if (i < 0) return std::nullopt;
    return std::string(lines[static_cast<std::size_t>(i)].value);
}

bool IniSectionExists(std::string_view text, std::string_view section) {
    for (const IniLine& l : ParseIni(text))
        if (l.kind == IniLine::Section && SameText(l.name, section)) return true;
    return false;
}

std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        const std::optional<std::string_view>& value) {
    CheckName(section, "section");
    CheckName(key, "key");
    auto lines = ParseIni(text);
    std::string_view br = LineBreakOf(text);
    if (!value) {
        // Delete every line of the key in every section of that name.
        std::string out;
        bool inSection = false;
        for (const IniLine& l : lines) {
            if (l.kind == IniLine::Section) inSection = SameText(l.name, section);
            if (inSection && l.kind == IniLine::Key && SameText(l.name, key)) continue;
            out.append(text.substr(l.begin, l.next - l.begin));
        }
        return out;
    }
    // A value never spans lines: a line break in it would add keys of its own.
    std::string_view v = *value;
    v = v.substr(0, v.find_first_of("\r\n"));
    std::string entry = std::string(key) + "=" + std::string(v);

    long found = FindKeyLine(lines, section, key);
    if (found >= 0) {
        const IniLine& l = lines[static_cast<std::size_t>(found)];
        std::string out(text.substr(0, l.begin));
        out += entry;
        if (l.end > l.begin && text[l.end - 1] == '\r') out += '\r'; // keep the line's own break
        out.append(text.substr(l.end));
        return out;
    }
    // Append to the first section of that name, after its last non-blank line.
    long sectionLine = -1, lastContent = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const IniLine& l = lines[i];
        if (l.kind == IniLine::Section) {
            if (sectionLine >= 0) break;
            if (SameText(l.name, section)) sectionLine = lastContent = static_cast<long>(i);
        } else if (sectionLine >= 0 && !TrimBlanks(text.substr(l.begin, l.end - l.begin)).empty()) {
            lastContent = static_cast<long>(i);
        }
    }
    std::string out;
    if (sectionLine >= 0) {
        const IniLine& l = lines[static_cast<std::size_t>(lastContent)];
        out.assign(text.substr(0, l.next));
        if (l.next == l.end) out += br; // the last line had no line break
        out += entry;
        out += br;
        out.append(text.substr(l.next));
        return out;
    }
    out.assign(text);
    if (!out.empty() && out.back() != '\n') out += br;
    if (!out.empty()) out += br;
    out += "[" + std::string(section) + "]";
    out += br;
    out += entry;
    out += br;
    return out;
}

std::string IniEraseSection(std::string_view text, std::string_view section) {
    std::string out;
    bool inSection = false;
    for (const IniLine& l : ParseIni(text)) {
        if (l.kind == IniLine::Section) inSection = SameText(l.name, section);
        if (!inSection) out.append(text.substr(l.begin, l.next - l.begin));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Settings object
// ---------------------------------------------------------------------------------------

namespace {

std::optional<std::int32_t> ParseInt32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> ParseFloat(std::string_view s) {
    std::string t(s);
    for (char& c : t)
        if (c == ',') c = '.';
    if (!t.empty() && t.front() == '+') t.erase(0, 1);
    if (t.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

} // namespace

// The object's lock; a failure found under it is reported once the lock is let go.
class TSettingsIni::Guard {
  public:
    explicit Guard(const TSettingsIni& ini) : fIni(ini), fLock(ini.fLock) {}
    ~Guard() {
        std::string report = std::move(fIni.fReport);
        fIni.fReport.clear();
        fLock.unlock();
        if (!report.empty()) platform::ReportError(report);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    const TSettingsIni& fIni;
    std::unique_lock<std::mutex> fLock;
};

TSettingsIni::TSettingsIni(std::filesystem::path fileName) : fFileName(std::move(fileName)) {}

bool TSettingsIni::FileExists() const {
    Guard lock(*this);
    if (fInMemory) return true;
    std::error_code ec;
    return std::filesystem::exists(fFileName, ec);
}

bool TSettingsIni::InMemoryOnly() const {
    Guard lock(*this);
    return fInMemory;
}

std::string TSettingsIni::loadLocked() const {
    if (fInMemory) return fMemory;
    std::string text;
    int fd = ::open(fFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) goInMemoryLocked({}, errno, "прочитать");
        return text;
    }
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    char buf[16384];
    while (!err) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            err = errno;
    }
    ::close(fd);
    // A file we cannot read must not be replaced by one holding only the next write.
    if (err) {
        goInMemoryLocked({}, err, "прочитать");
        return {};
    }
    return text;
}

namespace {

// Writes the whole text to fd from its start and cuts the file there. 0 or the error.
int WriteWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return errno;
    return ::fsync(fd) != 0 ? errno : 0;
}

// The file rewritten where it stands: only a regular file of this user's own, never through
// a link. 0 or the error; ENOENT when there is no such file to rewrite.
int RewriteInPlace(const std::filesystem::path& file, const std::string& text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        err = EPERM;
    // Readable by its owner only, as a replaced file is: the proxy password is in there.
    else if (::fchmod(fd, 0600) != 0)
        err = errno;
    // The old text is overwritten from its start: the room for a longer one is taken first,
    // so that a full disk or a size limit leaves the file as it was, not cut mid-value. Only
    // the new tail is asked for: where the file system cannot reserve, the C library writes a
    // byte into each block of the range and reads the blocks that hold data first, which a
    // write-only descriptor refuses; past the old end it only writes. Whatever it wrote before
    // failing is cut off again, so no zeros are left after the old text.
    else if (text.size() > static_cast<std::size_t>(st.st_size)) {
        err = ::posix_fallocate(fd, st.st_size, static_cast<off_t>(text.size()) - st.st_size);
        if (err) {
            // Should the cut fail too, the reservation's error is still the one to tell.
            [[maybe_unused]] int cut = ::ftruncate(fd, st.st_size);
        }
    }
    if (!err) err = WriteWhole(fd, text);
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

} // namespace

void TSettingsIni::storeLocked(const std::string& text) {
    if (fInMemory) {
        fMemory = text;
        return;
    }
    std::string tmpl = fFileName.string() + ".XXXXXX";
    int err = 0;
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) {
        err = errno;
        // A folder we may not write may still hold a file we may: it is updated in place.
        // Only then: a crash while it is rewritten would leave half a file, where a
        // replaced one is always whole.
        if (err == EACCES || err == EPERM) {
            int inPlace = RewriteInPlace(fFileName, text);
            if (inPlace == 0) return;
            // Without a file to rewrite, the folder's refusal is what stopped the save.
            if (inPlace != ENOENT) err = inPlace;
        }
    } else {
        err = WriteWhole(fd, text);
        if (::close(fd) != 0 && !err) err = errno;
        // Synced before the rename, so that a crash never leaves an empty file in its place.
        if (!err && ::rename(tmpl.c_str(), fFileName.c_str()) != 0) err = errno;
        if (err) ::unlink(tmpl.c_str());
    }
    if (err) goInMemoryLocked(text, err, "сохранить");
}

void TSettingsIni::goInMemoryLocked(const std::string& text, int err, const char* verb) const {
    fInMemory = true;
    fMemory = text;
    fReport = std::string("Не удалось ") + verb + " файл настроек " + fFileName.string() + ": " +
              std::strerror(err) + ". Программа продолжит работу, но настройки не будут сохранены.";
}

std::optional<std::string> TSettingsIni::findLocked(std::string_view section,
                                                    std::string_view key) const {
    return IniFindValue(loadLocked(), section, key);
}

std::string TSettingsIni::ReadString(std::string_view section, std::string_view key,
                                     std::string_view def) const {
    Guard lock(*this);
    auto v = findLocked(section, key);
    return v ? *v : std::string(def);
}

void TSettingsIni::WriteString(std::string_view section, std::string_view key,
                               std::string_view value) {
    Guard lock(*this);
    std::string old = loadLocked();
    std::string text = IniSetValue(old, section, key, value);
    std::error_code ec;
    if (text != old || (!fInMemory && !std::filesystem::exists(fFileName, ec))) storeLocked(text);
}

std::int32_t TSettingsIni::ReadInteger(std::string_view section, std::string_view key,
                                       std::int32_t def) const {
    Guard lock(*this);
    auto v = findLocked(section, key);
    if (!v) return def;
    return ParseInt32(*v).value_or(def);
}

void TSettingsIni::WriteInteger(std::string_view section, std::string_view key,
                                std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}

bool TSettingsIni::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TSettingsIni::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

double TSettingsIni::ReadFloat(std::string_view section, std::string_view key, double def) const {
    Guard lock(*this);
    auto v = findLocked(section, key);
    if (!v) return def;
    return ParseFloat(*v).value_or(def);
}

void TSettingsIni::WriteFloat(std::string_view section, std::string_view key, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    std::string text(buf);
    // %g follows the C locale of this process, which need not be "C".
    for (char& c : text)
        if (c == '.' || c == ',') c = FormatSettings.DecimalSeparator;
    WriteString(section, key, text);
}

bool TSettingsIni::ValueExists(std::string_view section, std::string_view key) const {
    Guard lock(*this);
    return findLocked(section, key).has_value();
}

bool TSettingsIni::SectionExists(std::string_view section) const {
    Guard lock(*this);
    return IniSectionExists(loadLocked(), section);
}

void TSettingsIni::DeleteKey(std::string_view section, std::string_view key) {
    Guard lock(*this);
    std::string old = loadLocked();
    std::string text = IniSetValue(old, section, key, std::nullopt);
    if (text != old) storeLocked(text);
}

void TSettingsIni::EraseSection(std::string_view section) {
    Guard lock(*this);
    std::string old = loadLocked();
    std::string text = IniEraseSection(old, section);
    if (text != old) storeLocked(text);
}
