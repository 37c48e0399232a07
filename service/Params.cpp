#include "service/Params.h"
#include "service/ByteStrings.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/CodePage.h"
#include "platform/Connectivity.h"
#include "platform/Errors.h"

using namespace platform::literals;

// ---------------------------------------------------------------------------------------
// Ini text
// ---------------------------------------------------------------------------------------

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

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
        std::string_view body = Trim(text.substr(l.begin, l.end - l.begin));
        if (!body.empty() && body.front() == '[') {
            std::size_t close = body.find(']');
            if (close != std::string_view::npos) {
                l.kind = IniLine::Section;
                l.name = Trim(body.substr(1, close - 1));
            }
        } else if (!body.empty() && body.front() != ';') {
            std::size_t eq = body.find('=');
            if (eq != std::string_view::npos) {
                l.kind = IniLine::Key;
                l.name = Trim(body.substr(0, eq));
                std::string_view v = Trim(body.substr(eq + 1));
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
    std::string_view t = Trim(name);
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
        } else if (sectionLine >= 0 && !Trim(text.substr(l.begin, l.end - l.begin)).empty()) {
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

TSettingsIni::TSettingsIni(std::filesystem::path fileName) : fFileName(std::move(fileName)) {}

bool TSettingsIni::FileExists() const {
    std::lock_guard lock(fLock);
    if (fInMemory) return true;
    std::error_code ec;
    return std::filesystem::exists(fFileName, ec);
}

bool TSettingsIni::InMemoryOnly() const {
    std::lock_guard lock(fLock);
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
    } else {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 && !err) err = errno;
        if (!err && ::rename(tmpl.c_str(), fFileName.c_str()) != 0) err = errno;
        if (err) ::unlink(tmpl.c_str());
    }
    if (err) goInMemoryLocked(text, err, "сохранить");
}

void TSettingsIni::goInMemoryLocked(const std::string& text, int err, const char* verb) const {
    fInMemory = true;
    fMemory = text;
    platform::ReportError(std::string("Не удалось ") + verb + " файл настроек " +
                          fFileName.string() + ": " + std::strerror(err) +
                          ". Программа продолжит работу, но настройки не будут сохранены.");
}

std::optional<std::string> TSettingsIni::findLocked(std::string_view section,
                                                    std::string_view key) const {
    return IniFindValue(loadLocked(), section, key);
}

std::string TSettingsIni::ReadString(std::string_view section, std::string_view key,
                                     std::string_view def) const {
    std::lock_guard lock(fLock);
    auto v = findLocked(section, key);
    return v ? *v : std::string(def);
}

void TSettingsIni::WriteString(std::string_view section, std::string_view key,
                               std::string_view value) {
    std::lock_guard lock(fLock);
    std::string old = loadLocked();
    std::string text = IniSetValue(old, section, key, value);
    std::error_code ec;
    if (text != old || (!fInMemory && !std::filesystem::exists(fFileName, ec))) storeLocked(text);
}

std::int32_t TSettingsIni::ReadInteger(std::string_view section, std::string_view key,
                                       std::int32_t def) const {
    std::lock_guard lock(fLock);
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
    std::lock_guard lock(fLock);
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
    std::lock_guard lock(fLock);
    return findLocked(section, key).has_value();
}

bool TSettingsIni::SectionExists(std::string_view section) const {
    std::lock_guard lock(fLock);
    return IniSectionExists(loadLocked(), section);
}

void TSettingsIni::DeleteKey(std::string_view section, std::string_view key) {
    std::lock_guard lock(fLock);
    std::string old = loadLocked();
    std::string text = IniSetValue(old, section, key, std::nullopt);
    if (text != old) storeLocked(text);
}

void TSettingsIni::EraseSection(std::string_view section) {
    std::lock_guard lock(fLock);
    std::string old = loadLocked();
    std::string text = IniEraseSection(old, section);
    if (text != old) storeLocked(text);
}

// ---------------------------------------------------------------------------------------
// Defaults and the open sequence
// ---------------------------------------------------------------------------------------

std::unique_ptr<TSettingsIni> SettingsIni;
std::string AgentScriptURL;
std::string ChatScriptURL;
std::string UpdatePageURL;
std::string SipServerHost{kDefaultSipServerHost};

const char* const WidgetBoxNames[kWidgetBoxCount] = {
    "TaxCalendarBox",        "TechSupportBox",     "industrialCalendarBox",
    "accountingHoroskopBox", "accountingHumorBox", "LowNewsBox"};
const char* const WidgetBoxCaptions[kWidgetBoxCount] = {
    "Налоговый Календарь",    "Техническая поддержка", "Производственный календарь",
    "Бухгалтерский гороскоп", "Юмор для бухгалтера",   "Новости законодательства"};

namespace {
std::string DefaultForgetURL() {
    return std::string(kDefaultWebRoot) + "/forget";
}
std::string DefaultUpdateURL() {
    return std::string(kDefaultWebRoot) + "/distribs/updates.htm";
}
} // namespace

std::filesystem::path ProgramFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

void WriteDefaultSettings(TSettingsIni& ini) {
    ini.WriteBool("login", "ShowLoginForm", true);
    ini.WriteString("login", "Password", "");
    ini.WriteString("login", "OskelID", "");
    ini.WriteString("login", "URL", DefaultForgetURL());
    ini.WriteInteger("general", "top", 100);
    ini.WriteInteger("general", "left", 10);
    ini.WriteInteger("general", "width", 812);
    ini.WriteInteger("general", "height", 600);
    ini.WriteInteger("general", "AlphaBlendValue", 255);
    ini.WriteBool("general", "AutoStart", false);
    ini.WriteString("general", "updateURL", DefaultUpdateURL());
    for (const char* name : WidgetBoxNames)
        ini.WriteBool("Vidgets", name, false);
    ini.WriteBool("proxy", "UseProxy", false);
    ini.WriteString("proxy", "host", "");
    ini.WriteInteger("proxy", "port", 0);
    ini.WriteBool("proxy", "Authentication", false);
    ini.WriteString("proxy", "user", "");
    ini.WriteString("proxy", "password", "");
}

void OpenSettingsFile(const std::filesystem::path& folder) {
    auto ini =
        std::make_unique<TSettingsIni>((folder.empty() ? ProgramFolder() : folder) / "Oskel.ini");
    if (!ini->FileExists()) WriteDefaultSettings(*ini);

    if (!ini->ValueExists("general", "updateURL"))
        ini->WriteString("general", "updateURL", DefaultUpdateURL());
    UpdatePageURL = ini->ReadString("general", "updateURL", DefaultUpdateURL());

    // An address stored with the script path would double it.
    std::string host = ini->ReadString("general", "HTTPHOST", kDefaultWebRoot);
    if (host.find(kAgentScriptPath) != std::string::npos) ini->DeleteKey("general", "HTTPHOST");
    if (!ini->ValueExists("general", "HTTPHOST"))
        ini->WriteString("general", "HTTPHOST", kDefaultWebRoot);
    AgentScriptURL =
        ini->ReadString("general", "HTTPHOST", kDefaultWebRoot) + std::string(kAgentScriptPath);
    ChatScriptURL =
        ini->ReadString("general", "HTTPHOST", kDefaultWebRoot) + std::string(kChatScriptPath);

    ini->DeleteKey("general", "SIPHOST");
    SipServerHost = ini->ReadString("general", "SipServer", kDefaultSipServerHost);

    SettingsIni = std::move(ini);
}

void CloseSettingsFile() {
    SettingsIni.reset();
}

// ---------------------------------------------------------------------------------------
// Proxy and scrambler key
// ---------------------------------------------------------------------------------------

TSharedProxySettings ProxySettings;

TProxySettings TSharedProxySettings::get() const {
    std::lock_guard lock(fLock);
    return fValue;
}

void TSharedProxySettings::set(const TProxySettings& value) {
    TProxySettings v = value;
    v.Host = ShortString(v.Host);
    v.User = ShortString(v.User);
    v.Password = ShortString(v.Password);
    std::lock_guard lock(fLock);
    fValue = std::move(v);
}

std::string ShortString(std::string_view s, std::size_t maxBytes) {
    return std::string(s.substr(0, maxBytes));
}

void LoadProxySettings(TSettingsIni& ini, TProxySettings& settings) {
    settings.UseProxy = ini.ReadBool("proxy", "UseProxy", false);
    settings.Host = ShortString(ini.ReadString("proxy", "host", ""));
    settings.Port = ini.ReadInteger("proxy", "port", 0);
    settings.Authentication = ini.ReadBool("proxy", "Authentication", false);
    settings.User = ShortString(ini.ReadString("proxy", "user", ""));
    settings.Password = ShortString(ini.ReadString("proxy", "password", ""));
}

void LoadProxySettings() {
    TProxySettings p;
    if (SettingsIni) LoadProxySettings(*SettingsIni, p);
    ProxySettings.set(p);
}

TScramblerKey LoadScramblerKey(TSettingsIni& ini) {
    TScramblerKey key;
    auto read = [&](const char* name, std::uint16_t def) {
        std::int32_t v = ini.ReadInteger("login", name, def);
        return v >= 0 && v <= 0xFFFF ? static_cast<std::uint16_t>(v) : def;
    };
    key.Key = read("ScramblerKey", key.Key);
    key.Multiplier = read("ScramblerMultiplier", key.Multiplier);
    key.Addend = read("ScramblerAddend", key.Addend);
    return key;
}

// ---------------------------------------------------------------------------------------
// Placement
// ---------------------------------------------------------------------------------------

const TMonitor* NearestMonitor(const std::vector<TMonitor>& monitors, const TBounds& w) {
    const TMonitor* best = nullptr;
    long long bestArea = 0;
    for (const TMonitor& m : monitors) {
        long long dx = std::min(w.Right(), m.Bounds.Right()) - std::max(w.Left, m.Bounds.Left);
        long long dy = std::min(w.Bottom(), m.Bounds.Bottom()) - std::max(w.Top, m.Bounds.Top);
        long long area = dx > 0 && dy > 0 ? dx * dy : 0;
        if (area > bestArea) best = &m, bestArea = area;
    }
    if (best) return best;
    long long bestDist = -1;
    for (const TMonitor& m : monitors) {
        long long dx = std::max({0, m.Bounds.Left - w.Right(), w.Left - m.Bounds.Right()});
        long long dy = std::max({0, m.Bounds.Top - w.Bottom(), w.Top - m.Bounds.Bottom()});
        long long d = dx * dx + dy * dy;
        if (bestDist < 0 || d < bestDist) best = &m, bestDist = d;
    }
    return best;
}

TBounds VirtualDesktop(const std::vector<TMonitor>& monitors) {
    if (monitors.empty()) return {};
    int l = monitors[0].Bounds.Left, t = monitors[0].Bounds.Top;
    int r = monitors[0].Bounds.Right(), b = monitors[0].Bounds.Bottom();
    for (const TMonitor& m : monitors) {
        l = std::min(l, m.Bounds.Left);
        t = std::min(t, m.Bounds.Top);
        r = std::max(r, m.Bounds.Right());
        b = std::max(b, m.Bounds.Bottom());
    }
    return {l, t, r - l, b - t};
}

TBounds PlaceFromGeneral(TBounds w, const std::vector<TMonitor>& monitors) {
    const TMonitor* m = NearestMonitor(monitors, w);
    if (!m) return w;
    const TBounds& wa = m->WorkArea;
    if (w.Top < wa.Top)
        w.Top = wa.Top;
    else if (w.Top + w.Height > wa.Bottom())
        w.Top = wa.Bottom() - w.Height;
    TBounds desk = VirtualDesktop(monitors);
    if (w.Left < desk.Left)
        w.Left = desk.Left;
    else if (w.Left + w.Width > desk.Right())
        w.Left = desk.Right() - w.Width;
    return w;
}

namespace {
const TMonitor* PrimaryMonitor(const std::vector<TMonitor>& monitors) {
    for (const TMonitor& m : monitors)
        if (m.Primary) return &m;
    return monitors.empty() ? nullptr : &monitors.front();
}
} // namespace

TBounds PlaceFromButton(std::optional<int> top, std::optional<int> left, int width, int height,
                        const std::vector<TMonitor>& monitors) {
    const TMonitor* primary = PrimaryMonitor(monitors);
    if (!primary) return {left.value_or(0), top.value_or(0), width, height};
    const TBounds& p = primary->Bounds;
    TBounds w{left.value_or((p.Width - width) / 2), top.value_or((p.Height - height) / 2), width,
              height};
    const TBounds& wa = NearestMonitor(monitors, w)->WorkArea;
    TBounds desk = VirtualDesktop(monitors);
    bool inside = w.Top >= wa.Top && w.Bottom() <= wa.Bottom() && w.Left >= desk.Left &&
                  w.Right() <= desk.Right();
    if (!inside) {
        w.Left = p.Left + (p.Width - width) / 2;
        w.Top = p.Top + (p.Height - height) / 2;
    }
    return w;
}

TFormPlacement LoadFormPlacement(TSettingsIni& ini, const std::vector<TMonitor>& monitors) {
    TBounds stored{ini.ReadInteger("general", "left", 10), ini.ReadInteger("general", "top", 100),
                   ini.ReadInteger("general", "width", 812),
                   ini.ReadInteger("general", "height", 600)};
    return {PlaceFromGeneral(stored, monitors), ini.ReadInteger("general", "AlphaBlendValue", 255)};
}

TFormPlacement LoadButtonPlacement(TSettingsIni& ini, int width, int height,
                                   const std::vector<TMonitor>& monitors) {
    std::optional<int> top, left;
    if (const TMonitor* p = PrimaryMonitor(monitors)) {
        top = ini.ReadInteger("button", "top", (p->Bounds.Height - height) / 2);
        left = ini.ReadInteger("button", "left", (p->Bounds.Width - width) / 2);
    }
    return {PlaceFromButton(top, left, width, height, monitors),
            ini.ReadInteger("general", "AlphaBlendValue", 255)};
}

// ---------------------------------------------------------------------------------------
// Date and time text
// ---------------------------------------------------------------------------------------

TFormatSettings FormatSettings;

namespace {
// The first character of a strftime format that is not part of a conversion.
std::optional<char> SeparatorOf(const char* fmt) {
    for (const char* p = fmt; p && *p; ++p) {
        if (*p == '%') {
            ++p;
            if (*p == 'E' || *p == 'O') ++p;
            if (!*p) break;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c > ' ' && c < 0x7F) return *p;
    }
    return std::nullopt;
}
} // namespace

void LoadLocaleFormatSettings() {
    locale_t loc = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    if (!loc) return;
    const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
    if (radix && radix[0] && !radix[1] && static_cast<unsigned char>(radix[0]) < 0x80)
        FormatSettings.DecimalSeparator = radix[0];
    if (auto c = SeparatorOf(::nl_langinfo_l(D_FMT, loc))) FormatSettings.DateSeparator = *c;
    if (auto c = SeparatorOf(::nl_langinfo_l(T_FMT, loc))) FormatSettings.TimeSeparator = *c;
    ::freelocale(loc);
}

std::string FormatDateTimeStr(std::string_view pattern, platform::TDateTime dateTime,
                              const TFormatSettings& settings) {
    platform::DateTimeParts t = platform::DecodeDateTime(dateTime);
    std::string out;
    auto num = [&](int v, int width) {
        std::string s = std::to_string(v < 0 ? -v : v);
        if (static_cast<int>(s.size()) < width)
            s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
        out += s;
    };
    bool afterHour = false;
    for (std::size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        char lc = LowerAscii(c);
        if (c == '\'' || c == '"') {
            std::size_t close = pattern.find(c, i + 1);
            if (close == std::string_view::npos) close = pattern.size();
            out.append(pattern.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        if (std::strchr("dmyhnsz", lc) && lc != '\0') {
            std::size_t n = 1;
            while (i + n < pattern.size() && LowerAscii(pattern[i + n]) == lc)
                ++n;
            i += n;
            int w = n >= 2 ? 2 : 1;
            switch (lc) {
            case 'd':
                num(t.day, w);
                break;
            case 'm':
                afterHour ? num(t.minute, w) : num(t.month, w);
                break;
            case 'y':
                n <= 2 ? num(t.year % 100, 2) : num(t.year, 4);
                break;
            case 'h':
                num(t.hour, w);
                break;
            case 'n':
                num(t.minute, w);
                break;
            case 's':
                num(t.second, w);
                break;
            case 'z':
                num(t.millisecond, n >= 3 ? 3 : 1);
                break;
            }
            afterHour = lc == 'h';
            continue;
        }
        if (c == ':')
            out += settings.TimeSeparator;
        else if (c == '/')
            out += settings.DateSeparator;
        else
            out += c;
        ++i;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------------------

namespace {
std::mutex gLogLock;
std::filesystem::path gLogFileName = "log.txt";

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
    std::size_t p = 0;
    while (p < line.size() && (line[p] == '\r' || line[p] == ' ' || line[p] == '\t'))
        ++p;
    std::size_t colon = line.find(':', p);
    if (colon == std::string::npos) return;
    std::string_view name = Trim(std::string_view(line).substr(p, colon - p));
    if (!SameText(name, "Authorization") && !SameText(name, "Proxy-Authorization")) return;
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
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t valueStart = i, valueEnd;
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"')
                i += line[i] == '\\' ? 2 : 1;
            if (i > line.size()) i = line.size();
            valueStart += 1;
            valueEnd = i;
            if (i < line.size()) ++i;
        } else {
            while (i < line.size() && line[i] != ',' && line[i] != '\r')
                ++i;
            valueEnd = i;
            while (valueEnd > valueStart && IsBlank(line[valueEnd - 1]))
                --valueEnd;
        }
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

void SetLogFileName(const std::filesystem::path& fileName) {
    std::lock_guard lock(gLogLock);
    gLogFileName = fileName;
}

std::filesystem::path LogFileName() {
    std::lock_guard lock(gLogLock);
    return gLogFileName;
}

void EmptyLog() {
    std::lock_guard lock(gLogLock);
    int fd =
        ::open(gLogFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "log.txt");
    ::close(fd);
}

void WriteLog(std::string_view text) {
    std::string entry = FormatDateTimeStr("dd:mm:yyyy hh:nn:ss", platform::Now());
    entry += ' ';
    entry += MaskLogSecrets(text);
    entry += "\r\n";
    std::lock_guard lock(gLogLock);
    int fd =
        ::open(gLogFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "log.txt");
    try {
        WriteAll(fd, entry);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "log.txt");
}

void LogClientRequest(std::string_view message) {
    WriteLog(std::string("ЗАПРОС КЛИЕНТА"_cp) + "\n\r" + std::string(message));
}

void LogServerAnswer(std::string_view message) {
    WriteLog(std::string("ОТВЕТ СЕРВЕРА"_cp) + "\n\r" + std::string(message));
}

// ---------------------------------------------------------------------------------------
// Session routines
// ---------------------------------------------------------------------------------------

bool IsInternetConnected() {
    return platform::InternetConnectionState();
}

std::string ExtractSipUser(std::string_view address) {
    // Without "<sip:" the user part is taken from the fifth character on, past a bare "sip:".
    std::size_t sip = address.find("<sip:");
    std::size_t start = sip == std::string_view::npos ? 4 : sip + 5;
    if (start >= address.size()) return {};
    // The "@" that ends the user part is the URI's own: a display name may hold one too.
    std::size_t at = address.find('@', start);
    if (at == std::string_view::npos) return {};
    return std::string(address.substr(start, at - start));
}

// ---------------------------------------------------------------------------------------
// Session data of the agent-server protocol
// ---------------------------------------------------------------------------------------

TSharedValue<std::string> ClientVersion;
TSharedValue<std::string> LoginID;
TSharedValue<std::string> UserPassword;
TSharedValue<TIdentity> Identity;
TIdentityField AgentID(&TIdentity::AgentID);
TIdentityField ConnectionID(&TIdentity::ConnectionID);
TSharedValue<TUserProfile> UserProfile;
TSharedValue<TUserProfile> CallerProfile;
TSharedValue<TPartnerInfo> PartnerInfo;
TSharedValue<std::string> CallingServiceName;
TSharedValue<std::string> CallingServiceMail;
TSharedValue<std::string> LastDialedNumber;

std::string TIdentityField::get() const {
    return Identity.get().*fField;
}

void TIdentityField::set(std::string value) {
    Identity.update([&](TIdentity& id) { id.*fField = std::move(value); });
}
