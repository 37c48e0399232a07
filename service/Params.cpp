/*
 * Program-wide settings and session state. OpenSettingsFile builds the settings file, writing
 * defaults when it is missing, derives the web, update and SIP addresses from it and only then
 * publishes it in SettingsIni; until it runs, the addresses keep their defaults or stay empty.
 * Proxy settings and the scrambler key are read from that file, the proxy values through a
 * lock-guarded holder that shortens its strings. Window placement clamps stored coordinates to the
 * monitors' work areas and to the virtual desktop, and FormatDateTimeStr renders time stamps with
 * the separators that LoadLocaleFormatSettings takes from the locale.
 */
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
// Defaults and the open sequence
// ---------------------------------------------------------------------------------------

std::unique_ptr<TSettingsIni> SettingsIni;
// These start as defaults; OpenSettingsFile overwrites all five, and the three script and update
// addresses stay empty until it runs.
std::string WebRootURL{kDefaultWebRoot};
std::string AgentScriptURL;
std::string ChatScriptURL;
std::string UpdatePageURL;
std::string SipServerHost{kDefaultSipServerHost};

// The two arrays are parallel by index; the names are also the keys of the "Vidgets" section
// written in WriteDefaultSettings.
const char* const WidgetBoxNames[kWidgetBoxCount] = {
    "TaxCalendarBox",        "TechSupportBox",     "industrialCalendarBox",
    "accountingHoroskopBox", "accountingHumorBox", "LowNewsBox"};
const char* const WidgetBoxCaptions[kWidgetBoxCount] = {
    "Налоговый Календарь",    "Техническая поддержка", "Производственный календарь",
    "Бухгалтерский гороскоп", "Юмор для бухгалтера",   "Новости законодательства"};

namespace {
std::string DefaultForgetURL() {
    return std::string(kDefaultWebRoot) + std::string(kForgetPath);
}
std::string DefaultUpdateURL() {
    return std::string(kDefaultWebRoot) + std::string(kUpdatePagePath);
}
} // namespace

// A stored address equal to the default root plus path is taken as never customised and follows
// the current WebRootURL; any other address is kept as stored. With WebRootURL set to a custom
// root R, a stored default update address becomes R plus kUpdatePagePath.
std::string FollowWebRoot(const std::string& stored, std::string_view path) {
    if (stored != std::string(kDefaultWebRoot) + std::string(path)) return stored;
    return WebRootURL + std::string(path);
}

// Falls back to the current directory when /proc/self/exe cannot be read; should that also fail,
// the result is an empty path.
std::filesystem::path ProgramFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

// Each of the 23 writes replaces the whole file, so a first run rewrites it once per key; the
// values here match the defaults used when reading.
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

// The file is worked on through a local object and moved into SettingsIni only at the end, so an
// exception leaves the previous SettingsIni in place. updatePage is read before HTTPHOST is
// settled, but it is resolved against the new WebRootURL afterwards.
void OpenSettingsFile(const std::filesystem::path& folder) {
    auto ini =
        std::make_unique<TSettingsIni>((folder.empty() ? ProgramFolder() : folder) / "Oskel.ini");
    if (!ini->FileExists()) WriteDefaultSettings(*ini);

    if (!ini->ValueExists("general", "updateURL"))
        ini->WriteString("general", "updateURL", DefaultUpdateURL());
    std::string updatePage = ini->ReadString("general", "updateURL", DefaultUpdateURL());

    // An address stored with the script path would double it.
    std::string host = ini->ReadString("general", "HTTPHOST", kDefaultWebRoot);
    // A host that already contains the agent script path would give root plus path plus path in
    // AgentScriptURL, so the key is dropped and rewritten with the default on the next line.
    if (host.find(kAgentScriptPath) != std::string::npos) ini->DeleteKey("general", "HTTPHOST");
    if (!ini->ValueExists("general", "HTTPHOST"))
        ini->WriteString("general", "HTTPHOST", kDefaultWebRoot);
    WebRootURL = ini->ReadString("general", "HTTPHOST", kDefaultWebRoot);
    AgentScriptURL = WebRootURL + std::string(kAgentScriptPath);
    ChatScriptURL = WebRootURL + std::string(kChatScriptPath);
    UpdatePageURL = FollowWebRoot(updatePage, kUpdatePagePath);

    // SIPHOST is removed on every open; the server comes from SipServer, and a missing key gives
    // kDefaultSipServerHost without writing it to the file.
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

// The value is returned by copy under the lock, so a reader never sees an update half done.
TProxySettings TSharedProxySettings::get() const {
    std::lock_guard lock(fLock);
    return fValue;
}

// The strings are shortened before the lock is taken, so only the assignment happens under it.
void TSharedProxySettings::set(const TProxySettings& value) {
    TProxySettings v = value;
    v.Host = ShortString(v.Host);
    v.User = ShortString(v.User);
    v.Password = ShortString(v.Password);
    std::lock_guard lock(fLock);
    fValue = std::move(v);
}

// The limit counts bytes, not characters; substr also accepts a maxBytes past the end and then
// keeps the whole string.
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

// Without an open settings file the shared settings become a default-constructed TProxySettings.
void LoadProxySettings() {
    TProxySettings p;
    if (SettingsIni) LoadProxySettings(*SettingsIni, p);
    ProxySettings.set(p);
}

// Each value must lie in 0..65535; a missing, non-numeric or out-of-range value (70000 or -1, say)
// keeps the field's own initial value, which is also passed as the read default.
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
    // The first pass picks the monitor with the largest overlap area, and on a tie the earlier one
    // wins. Only when nothing overlaps does the second pass pick the smallest squared gap: a
    // window whose right edge is at -100 beside a monitor starting at 0 gives dx 100, dy 0, d
    // 10000. An empty list gives null.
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

// The bounding box of every monitor's full Bounds, not its work area; it can include areas no
// monitor shows. An empty list gives a default TBounds.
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

// Vertically the window is kept within the work area of the monitor it overlaps most; horizontally
// only within the whole virtual desktop. The size never changes. With a work area from 0 to 1040,
// a window at top 900 and height 600 ends at 1500, so its top becomes 440.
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
// When no monitor is flagged primary, the first one stands in.
const TMonitor* PrimaryMonitor(const std::vector<TMonitor>& monitors) {
    for (const TMonitor& m : monitors)
        if (m.Primary) return &m;
    return monitors.empty() ? nullptr : &monitors.front();
}
} // namespace

// Missing coordinates are centred on the primary monitor's size measured from 0,0, not from its
// Left/Top. If the window does not then lie wholly within the nearest work area vertically and the
// desktop horizontally, it is centred on the primary including its offset: a 200x100 window on a
// 1920x1080 primary at 0,0 goes to left 860, top 490.
TBounds PlaceFromButton(std::optional<int> top, std::optional<int> left, int width, int height,
                        const std::vector<TMonitor>& monitors) {
    const TMonitor* primary = PrimaryMonitor(monitors);
    if (!primary) return {left.value_or(0), top.value_or(0), width, height};
    const TBounds& p = primary->Bounds;
    TBounds w{left.value_or((p.Width - width) / 2), top.value_or((p.Height - height) / 2), width,
              height};
    // NearestMonitor cannot return null here: the list is not empty, because a primary was found.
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

// The read defaults match WriteDefaultSettings, so a missing key places the form as a fresh file
// would.
TFormPlacement LoadFormPlacement(TSettingsIni& ini, const std::vector<TMonitor>& monitors) {
    TBounds stored{ini.ReadInteger("general", "left", 10), ini.ReadInteger("general", "top", 100),
                   ini.ReadInteger("general", "width", 812),
                   ini.ReadInteger("general", "height", 600)};
    return {PlaceFromGeneral(stored, monitors), ini.ReadInteger("general", "AlphaBlendValue", 255)};
}

// With no monitors, top and left stay empty and PlaceFromButton places the window at 0,0.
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
char LowerAscii(char c) {
    // Only A to Z are lowered; every other byte, UTF-8 bytes included, passes unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Each "%" conversion, with any E or O modifier, is skipped, and the first printable ASCII
// character other than a blank is returned: "%d.%m.%Y" gives '.', "%H:%M:%S" gives ':'. A null
// format or a trailing lone '%' gives nothing.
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
    // An empty name takes the locale from the environment; when it cannot be made, FormatSettings
    // stays as it was. The decimal separator is taken only when it is a single ASCII byte.
    locale_t loc = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    if (!loc) return;
    const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
    if (radix && radix[0] && !radix[1] && static_cast<unsigned char>(radix[0]) < 0x80)
        FormatSettings.DecimalSeparator = radix[0];
    if (auto c = SeparatorOf(::nl_langinfo_l(D_FMT, loc))) FormatSettings.DateSeparator = *c;
    if (auto c = SeparatorOf(::nl_langinfo_l(T_FMT, loc))) FormatSettings.TimeSeparator = *c;
    ::freelocale(loc);
}

// Letters match without regard to case, and a run of one letter is one field: a single letter is
// not padded, two or more pad to two digits, up to two y give the year modulo 100, three or more
// give four digits, and three or more z give milliseconds in three. An m run right after an h run
// means minutes: at 9:05, "hh:mm" gives "09:05".
std::string FormatDateTimeStr(std::string_view pattern, platform::TDateTime dateTime,
                              const TFormatSettings& settings) {
    platform::DateTimeParts t = platform::DecodeDateTime(dateTime);
    std::string out;
    auto num = [&](int v, int width) {
        // The sign of a negative part is dropped.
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
            // An unclosed quote copies the rest of the pattern literally and ends the loop.
            std::size_t close = pattern.find(c, i + 1);
            if (close == std::string_view::npos) close = pattern.size();
            out.append(pattern.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        // strchr also finds the string's terminator, so without the lc check a NUL byte in the
        // pattern would be taken as a field letter.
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
                // The four-digit form pads a shorter year but never cuts a longer one.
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
            // Only letter runs change afterHour, so the ':' in "hh:mm" keeps it set, while
            // "hh:dd:mm" reads the month.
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
// Session routines
// ---------------------------------------------------------------------------------------

bool IsInternetConnected() {
    return platform::InternetConnectionState();
}

// "\"Desk\" <sip:101@host>" gives "101", as does a bare "sip:101@host". A string too short, or
// with no '@' after the start, gives an empty result.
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
// AgentID and ConnectionID hold no storage of their own: they read and write one member of
// Identity.
TIdentityField AgentID(&TIdentity::AgentID);
TIdentityField ConnectionID(&TIdentity::ConnectionID);
TSharedValue<TUserProfile> UserProfile;
TSharedValue<TUserProfile> CallerProfile;
TSharedValue<TPartnerInfo> PartnerInfo;
TSharedValue<std::string> CallingServiceName;
TSharedValue<std::string> CallingServiceMail;
TSharedValue<std::string> LastDialedNumber;

// The whole identity is copied out, then the one member is taken from the copy.
std::string TIdentityField::get() const {
    return Identity.get().*fField;
}

// Only the one member is changed, through Identity.update; the other members of the identity stay
// as they are.
void TIdentityField::set(std::string value) {
    Identity.update([&](TIdentity& id) { id.*fField = std::move(value); });
}
