/*
 * Builds agent-server requests, posts them over HTTP to the agent or chat script and parses the
 * framed replies. A request goes from RequestText to RequestFormBody to PostRequest. Its reply
 * goes to a parser that checks the keyword at the front and END. at the back, then cuts the
 * payload with FramePayload. The request functions turn parsed results into shared state
 * (Identity, Services, PartnerInfo, CallerProfile) or message boxes. Caller-name lookups run on
 * threads of their own, and only the newest one's answer reaches the screen.
 */
#include "service/SendRequest.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "service/ByteStrings.h"
#include "service/ClientUi.h"
#include "service/Presence.h"
#include "service/md5.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <thread>

using namespace platform::literals;

std::vector<TAbonent> Abonents;
std::mutex AbonentsLock;

void ClearAbonents() {
    std::lock_guard lock(AbonentsLock);
    Abonents.clear();
}

namespace {

// The protocol's line end, LF before CR. Searched for as one two-byte sequence when splitting
// reply lines, and used as a set of characters trimmed from the front of a stripped reply.
constexpr std::string_view kLfCr = "\n\r";

// Keeps at most maxBytes bytes. A shorter text passes whole.
std::string_view Cut(std::string_view s, std::size_t maxBytes) {
    return s.substr(0, std::min(s.size(), maxBytes));
}

// Only the space counts, so a tab or line end is not skipped and makes the parsers reject the
// text.
bool IsBlank(char c) {
    return c == ' ';
}

} // namespace

// ---------------------------------------------------------------------------------------
// Framing and the shared steps
// ---------------------------------------------------------------------------------------

std::string RequestText(std::initializer_list<std::string_view> parts) {
    // Each part ends at its first NUL. A std::string part holding "A\0B" adds only "A".
    std::string s;
    for (auto p : parts)
        s += p.substr(0, p.find('\0'));
    return s;
}

// The text is cut at a NUL, converted from Windows-1251 to UTF-8 when utf8 is set, then
// form-encoded as the single field request.
std::string RequestFormBody(std::string_view text, bool utf8) {
    auto nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::string bytes = utf8 ? platform::Cp1251ToUtf8(text) : std::string(text);
    return "request=" + EncodeFormValue(bytes);
}

// Keyword and END. are tested separately, so they may overlap. "ERROR:END." counts as framed for
// "ERROR:", and FramePayload then gives it an empty payload.
bool IsFramed(std::string_view reply, std::string_view keyword) {
    return reply.size() >= keyword.size() && reply.substr(0, keyword.size()) == keyword &&
           reply.size() >= 4 && reply.substr(reply.size() - 4) == "END.";
}

// Drops the keyword and two more bytes in front, and six bytes at the back. A reply of that length
// or shorter gives empty. For "SENDDATE:" (9 bytes) head is 11, so a 20-byte reply yields
// substr(11, 3), bytes 11 to 13.
std::string FramePayload(std::string_view reply, std::string_view keyword) {
    std::size_t head = keyword.size() + 2, tail = 6;
    if (reply.size() <= head + tail) return {};
    return std::string(reply.substr(head, reply.size() - head - tail));
}

// Takes leading spaces, one sign, then decimal or hex marked by $ or 0x. Any trailing character, a
// space included, fails. Hex above 7FFFFFFF wraps to negative before the sign applies: "$FFFFFFFF"
// gives -1 and "-$FFFFFFFF" gives 1. In decimal the 0x80000000 limit lets "-2147483648" through
// but not "2147483648".
std::optional<std::int32_t> ParseInt32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or base prefix with no digits after it is no number.
    if (i >= text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + d;
        // Hexadecimal may spell the whole 32 bits (as $FFFFFFFF for -1); decimal may not.
        if (value > (base == 16 ? 0xFFFFFFFFLL : 0x80000000LL)) return std::nullopt;
    }
    if (base == 16 && value > 0x7FFFFFFFLL) value -= 0x100000000LL;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace {
// Reads 1 to maxDigits decimal digits at s[i].
std::optional<int> Digits(std::string_view s, std::size_t& i, std::size_t maxDigits) {
    // i is left after the digits read, so the caller goes on from there. In "123.4.2020" the day
    // reads "12" and the separator check then fails on '3'.
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9')
        v = v * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return v;
}

// Reads a day count with an optional sign and a fraction after a comma or the locale's decimal
// separator, at most 15 digits in all and nothing after. "12.03.2020" fails here because the
// second separator is left over, so ParseDateTimeText falls on to the date form.
std::optional<double> ParseDays(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t digits = 0;
    double value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value = value * 10 + (s[i++] - '0');
        ++digits;
    }
    if (i < s.size() && (s[i] == ',' || s[i] == FormatSettings.DecimalSeparator)) {
        ++i;
        double scale = 0.1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value += (s[i++] - '0') * scale;
            scale /= 10;
            ++digits;
        }
    }
    if (i != s.size() || digits == 0 || digits > 15) return std::nullopt;
    return negative ? -value : value;
}
} // namespace

std::optional<platform::TDateTime> ParseDateTimeText(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    if (auto days = ParseDays(text)) {
        // Within the years the date type can show.
        if (*days < -693593.0 || *days > 2958465.0) return std::nullopt;
        return *days;
    }
    auto sep = [&](std::size_t& i) {
        if (i < text.size() && (text[i] == '.' || text[i] == FormatSettings.DateSeparator)) {
            ++i;
            return true;
        }
        return false;
    };
    platform::DateTimeParts p;
    std::size_t i = 0;
    auto d = Digits(text, i, 2);
    if (!d || !sep(i)) return std::nullopt;
    auto m = Digits(text, i, 2);
    if (!m || !sep(i)) return std::nullopt;
    std::size_t yearStart = i;
    auto y = Digits(text, i, 4);
    // Digits stops at four, and this rejects a two- or three-digit year. A fifth digit is caught
    // by the blank check below.
    if (!y || i - yearStart != 4) return std::nullopt;
    p.day = *d;
    p.month = *m;
    p.year = *y;
    if (i < text.size()) {
        // Only spaces may separate the date from the time. Any other character after the year
        // fails.
        if (!IsBlank(text[i])) return std::nullopt;
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        auto tsep = [&](std::size_t& k) {
            if (k < text.size() && (text[k] == ':' || text[k] == FormatSettings.TimeSeparator)) {
                ++k;
                return true;
            }
            return false;
        };
        auto h = Digits(text, i, 2);
        if (!h || !tsep(i)) return std::nullopt;
        auto n = Digits(text, i, 2);
        if (!n) return std::nullopt;
        p.hour = *h;
        p.minute = *n;
        if (i < text.size()) {
            if (!tsep(i)) return std::nullopt;
            auto sec = Digits(text, i, 2);
            if (!sec) return std::nullopt;
            p.second = *sec;
        }
        if (i != text.size()) return std::nullopt;
    }
    // The digit readers take any one or two digits, so values such as 31.02 or 25:61 reach this
    // check unfiltered.
    if (!platform::IsValidDateTime(p)) return std::nullopt;
    return platform::EncodeDateTime(p);
}

// Counts non-overlapping matches, going on past each one: "aa" in "aaaa" is 2, not 3. An empty
// text or pattern gives 0.
int CountSubstr(std::string_view sub, std::string_view s) {
    if (sub.empty() || s.empty()) return 0;
    int n = 0;
    for (auto at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size()))
        ++n;
    return n;
}

// Codes 6, 8, -1 and any other unlisted value, the last two passed by this file's callers, all get
// the default text.
std::string_view ServerErrorText(int code) {
    switch (code) {
    case 0:
        return "Устройство не зарегистрировано в системе"_cp;
    case 1:
        return "Неправильный пароль"_cp;
    case 2:
        return "Не могу подключится к базе данных"_cp;
    case 3:
        return "Неправильный код авторизации услуги"_cp;
    case 4:
        return "Не могу определить ФИО пользователя"_cp;
    case 5:
        return "Не могу определить IP пользователя"_cp;
    case 7:
        return "Для этого устройства техническая поддержка пока отсутствует"_cp;
    default:
        return "Неизвестная ошибка"_cp;
    }
}

namespace {
// The box is waited for where the request runs: a worker's stop can still withdraw it, and
// the GUI thread never runs one modal loop per waiting worker. A failing window never turns
// the request into a throw.
void ShowServerError(int code, std::stop_token stop) {
    // Once stop is requested no box appears at all. Otherwise the same stop goes on to ShowOk.
    if (stop.stop_requested()) return;
    std::string text(ServerErrorText(code));
    platform::RunGuarded([&] { GetClientUi().ShowOk(text, stop); });
}
} // namespace

// Shows the box with a default stop token, which nothing can withdraw.
void ShowServerError(int code) {
    ShowServerError(code, {});
}

namespace {

// Goes through ShowInfoBox, so this box is handed to the GUI thread rather than shown on the
// requesting one.
void ShowConnectionError() {
    ShowInfoBox(std::string("Ошибка соединения с сервером агента"_cp));
}
} // namespace

// text is captured by reference into the GUI-thread call.
void ShowInfoBox(const std::string& text) {
    RunOnGuiThread([&] { GetClientUi().ShowMessage(text); });
}

// Sets use whatever p.UseProxy says, so a connection test always goes through the proxy given.
// Only ApplyGlobalProxy honours UseProxy.
ProxyChoice ApplyProxySettings(const TProxySettings& p) {
    ProxyChoice c;
    c.use = true;
    c.host = p.Host;
    c.port = p.Port;
    c.authentication = p.Authentication;
    c.user = p.User;
    c.password = p.Password;
    return c;
}

// The shared record is copied once, so a store from the settings window cannot mix two records.
// With UseProxy off the default ProxyChoice is returned.
ProxyChoice ApplyGlobalProxy() {
    TProxySettings p = ProxySettings.get();
    return p.UseProxy ? ApplyProxySettings(p) : ProxyChoice{};
}

bool TestServerConnection(const TProxySettings& p) {
    return TestServerConnection(p, WebRootURL + "/");
}

// Code 8 has no text of its own in ServerErrorText, so a failed test shows the unknown-error text.
bool TestServerConnection(const TProxySettings& p, const std::string& url) {
    bool ok = ServerRootReachable(p, url);
    if (!ok) ShowServerError(8);
    return ok;
}

// Any exception from the GET counts as unreachable, so this check never throws.
bool ServerRootReachable(const TProxySettings& p, const std::string& url, std::stop_token stop) {
    try {
        return HttpGet(url, ApplyProxySettings(p), stop).ok;
    } catch (...) {
        return false;
    }
}

// Picks the agent or chat script URL, and the global proxy only when withProxy. A std::exception
// from the post becomes a failed result carrying its message; other exceptions pass on. reply is
// filled only on success. With strip, leading LF and CR characters are cut; GetLogo passes false
// to keep the picture bytes whole.
TPosted PostRequest(TScript script, std::string_view text, bool withProxy, bool strip,
                    std::stop_token stop) {
    TPosted out;
    const std::string& url = script == TScript::Agent ? AgentScriptURL : ChatScriptURL;
    ProxyChoice proxy = withProxy ? ApplyGlobalProxy() : ProxyChoice{};
    HttpResult r;
    try {
        r = HttpPost(url, RequestFormBody(text), proxy, stop);
    } catch (const std::exception& e) {
        r.ok = false;
        r.error = e.what();
    }
    out.ok = r.ok;
    out.error = r.error;
    if (r.ok) out.reply = strip ? TrimLeadingSet(r.body, kLfCr) : std::move(r.body);
    return out;
}

// ---------------------------------------------------------------------------------------
// Reply parsers
// ---------------------------------------------------------------------------------------

namespace {
// An ERROR: frame whose payload is not a number gives nullopt, the same as no error frame, so the
// caller goes on to its other checks.
std::optional<int> ErrorCode(std::string_view reply) {
    if (!IsFramed(reply, "ERROR:")) return std::nullopt;
    return ParseInt32(FramePayload(reply, "ERROR:"));
}

// The second field of a service: Name LF FullServiceTitle CR servicepartner VT starts VT
// expiries. False when a separator or a date is missing.
bool ParseServiceNames(std::string_view f, service& s) {
    // The first VT splits the names from the dates, and the next VT splits the start date from the
    // expiry. Both must parse as ParseDateTimeText reads them, or the service fails.
    auto vt = f.find('\v');
    if (vt == std::string_view::npos) return false;
    std::string_view dates = f.substr(vt + 1), names = f.substr(0, vt);
    auto vt2 = dates.find('\v');
    if (vt2 == std::string_view::npos) return false;
    auto starts = ParseDateTimeText(dates.substr(0, vt2));
    auto expiries = ParseDateTimeText(dates.substr(vt2 + 1));
    if (!starts || !expiries) return false;
    s.starts = *starts;
    s.expiries = *expiries;
    auto cr = names.find('\r');
    // Without a CR there is no title part: the whole text is the partner.
    std::string_view title =
        cr == std::string_view::npos ? std::string_view{} : names.substr(0, cr);
    s.servicepartner = cr == std::string_view::npos ? names : names.substr(cr + 1);
    // With no LF the whole title part becomes FullServiceTitle and Name is empty. "A\nB\rP" gives
    // Name A, FullServiceTitle B and partner P.
    auto lf = title.find('\n');
    if (lf == std::string_view::npos) {
        s.Name.clear();
        s.FullServiceTitle = title;
    } else {
        s.Name = title.substr(0, lf);
        s.FullServiceTitle = title.substr(lf + 1);
    }
    return true;
}
} // namespace

// Reads fixed offsets and sizes. Any shape that does not fit returns out with its kind untouched,
// so the caller sees neither Good nor Error.
TUserAuthReply ParseUserAuthReply(std::string_view reply) {
    TUserAuthReply out;
    if (auto code = ErrorCode(reply)) {
        out.kind = TReplyKind::Error;
        out.errorCode = *code;
        return out;
    }
    if (!IsFramed(reply, "CONFORMAUTH:")) return out;
    // Keyword, LF CR and the 8-character label.
    if (reply.size() < 22 + 6) return out;
    std::string_view r = reply.substr(22);
    // find on the two-byte view looks for LF followed by CR, not for either byte alone.
    auto eol = r.find(kLfCr);
    if (eol == std::string_view::npos) return out;
    std::string agentID(r.substr(0, eol));
    r.remove_prefix(eol + 2);
    if (r.size() < 6) return out;
    // Drops the frame's last six bytes, so the service list ends before them.
    r.remove_suffix(6);
    // The 13-character label, the connection value, LF CR, the 9-character label.
    eol = r.find(kLfCr);
    // eol below 13 would start the connection value past its own line end.
    if (eol == std::string_view::npos || eol < 13 || r.size() < eol + 2 + 9) return out;
    std::string connectionID(r.substr(13, eol - 13));
    r.remove_prefix(eol + 2 + 9);

    std::size_t tabs = static_cast<std::size_t>(std::count(r.begin(), r.end(), '\t'));
    // Every service has exactly two fields; an odd count is a cut list.
    if (tabs % 2 != 0) return out;
    // Each service is its first field, a tab, its second field and a tab, so 4 tabs give 2
    // services. The last remove_prefix then empties r.
    std::vector<service> services(tabs / 2);
    for (std::size_t k = 0; k < services.size(); ++k) {
        auto tab = r.find('\t');
        std::string_view first = r.substr(0, tab);
        // The first field is a 32-byte code, a 36-byte service ID, then the partner ID up to the
        // tab. A shorter field fails the whole reply.
        if (first.size() < 32 + 36) return out;
        services[k].code = first.substr(0, 32);
        services[k].IDSrvc = first.substr(32, 36);
        services[k].IDPartner = first.substr(68);
        r.remove_prefix(tab + 1);
        tab = r.find('\t');
        if (!ParseServiceNames(r.substr(0, tab), services[k])) return out;
        r.remove_prefix(tab + 1);
    }
    // The kind becomes Good only after every service parsed, so a failure halfway hands back no
    // partial list.
    out.kind = TReplyKind::Good;
    out.agentID = std::move(agentID);
    out.connectionID = std::move(connectionID);
    out.services = std::move(services);
    return out;
}

// The number is read from at most the first six payload bytes. Because trailing characters fail
// ParseInt32, a shorter number must be padded in front: "000042A\tB" gives 42. The specialist is
// made from the payload past those six bytes with tabs turned to spaces, and only when the number
// is not -1.
TRingConformReply ParseRingConformReply(std::string_view reply) {
    TRingConformReply out;
    if (IsFramed(reply, "SIPNUMBER:")) {
        std::string payload = FramePayload(reply, "SIPNUMBER:");
        auto number = ParseInt32(
            std::string_view(payload).substr(0, std::min<std::size_t>(6, payload.size())));
        if (!number) return out; // unrecognised
        out.kind = TReplyKind::Good;
        out.number = *number;
        if (*number != -1)
            out.specialist =
                ReplaceChar(CopyFrom(payload, std::min<std::size_t>(6, payload.size())), '\t', ' ');
        return out;
    }
    if (IsFramed(reply, "ERROR:")) out.kind = TReplyKind::Error;
    return out;
}

// Fields are filled in wire order, which differs from the struct: the fifth tab-ended field goes
// to Field5 (20 bytes), then Organization and Field7. A missing tab empties that field and every
// later one, while Remainder still takes the unsplit rest.
TGetNameReply ParseGetNameReply(std::string_view reply) {
    TGetNameReply out;
    if (IsFramed(reply, "SENDNAME:")) {
        std::string payload = FramePayload(reply, "SENDNAME:");
        std::string_view rest = payload;
        std::string* fields[7] = {&out.profile.Surname,    &out.profile.GivenName,
                                  &out.profile.Patronymic, &out.profile.Field4,
                                  &out.profile.Field5,     &out.profile.Organization,
                                  &out.profile.Field7};
        const std::size_t sizes[7] = {100, 100, 100, 100, 20, 200, 200};
        for (int i = 0; i < 7; ++i) {
            auto tab = rest.find('\t');
            if (tab == std::string_view::npos) {
                fields[i]->clear();
                continue;
            }
            *fields[i] = Cut(rest.substr(0, tab), sizes[i]);
            rest.remove_prefix(tab + 1);
        }
        out.profile.Remainder = Cut(rest, 100);
        out.kind = TReplyKind::Good;
        return out;
    }
    if (IsFramed(reply, "ERROR:")) out.kind = TReplyKind::Error;
    return out;
}

// Reads three LF CR lines and takes the rest as Phone, with no framing check. An empty reply,
// which is what a failed post gives, yields all-empty fields.
TPartnerInfo ParseServicePartnerReply(std::string_view reply) {
    TPartnerInfo p;
    std::string_view r = reply;
    auto line = [&](std::size_t maxBytes) {
        auto eol = r.find(kLfCr);
        std::string value;
        if (eol == std::string_view::npos) {
            // No line end: the field stays empty and one character goes, as it always did.
            if (!r.empty()) r.remove_prefix(1);
        } else {
            value = Cut(r.substr(0, eol), maxBytes);
            r.remove_prefix(eol + 2);
        }
        return value;
    };
    p.Title = line(50);
    p.Address = line(200);
    p.EMail = line(50);
    p.Phone = Cut(r, 20);
    return p;
}

// The payload goes through ParseDateTimeText, so a plain day count is accepted as well as a dotted
// date.
std::optional<platform::TDateTime> ParseServerDateReply(std::string_view reply) {
    if (!IsFramed(reply, "SENDDATE:")) return std::nullopt;
    return ParseDateTimeText(FramePayload(reply, "SENDDATE:"));
}

// 2 is returned both for an unframed reply and for an unreadable number.
std::int32_t ParseConformRegistrationReply(std::string_view reply) {
    if (!IsFramed(reply, "CONFORMREGISTRATION:")) return 2;
    auto v = ParseInt32(FramePayload(reply, "CONFORMREGISTRATION:"));
    return v ? *v : 2;
}

// ---------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------

bool UserAuth(const std::string& login, const std::string& password) {
    std::string version = ClientVersion.get();
    auto posted = PostRequest(TScript::Agent,
                              RequestText({"USERAUTH:", kReqNL, "LOGIN:", login, kReqTab,
                                           "PASSWORD:", password, kReqVTab, version, kReqEnd}),
                              true);
    // A failed post returns false with no box. Only a server error or an unreadable reply shows
    // one.
    if (!posted.ok) return false;
    TUserAuthReply r = ParseUserAuthReply(posted.reply);
    if (r.kind == TReplyKind::Error) {
        ShowServerError(r.errorCode);
        return false;
    }
    if (r.kind != TReplyKind::Good) {
        ShowServerError(-1);
        return false;
    }
    // Both parts are set in one step before the service list changes.
    Identity.set(TIdentity{r.agentID, r.connectionID});
    {
        std::lock_guard lock(ServicesLock);
        // What the user built up in a service (conversation, draft, specialist) stays with
        // that service, wherever the new list puts it.
        for (service& s : r.services) {
            // Services are matched by IDSrvc, not by position. A service missing from the new list
            // loses its state with the move below.
            auto old = std::find_if(Services.begin(), Services.end(),
                                    [&](const service& o) { return o.IDSrvc == s.IDSrvc; });
            if (old == Services.end()) continue;
            s.mess = old->mess;
            s.UnSeenMess = old->UnSeenMess;
            s.UnSent = old->UnSent;
            s.ActiveSpecialist = old->ActiveSpecialist;
        }
        Services = std::move(r.services);
        // Set inside the same lock, so it stays in step with Services.
        ServicesCount = static_cast<int>(Services.size());
    }
    return true;
}

// Returns the stripped reply as it stands, with no framing check. On a failed post it shows the
// connection box and returns empty.
std::string GetLogoTitle(const std::string& number) {
    auto posted =
        PostRequest(TScript::Agent, RequestText({"GETLOGOTITLE:", kReqNL, number, kReqEnd}), true);
    if (!posted.ok) {
        ShowConnectionError();
        return {};
    }
    return posted.reply;
}

void GetLogo(const std::string& number, const std::string& logoFile) {
    // The MD5 print of the file in hand goes with the request.
    std::string digest = MD5Print(MD5File(logoFile));
    auto posted = PostRequest(
        TScript::Agent, RequestText({"GETLOGO:", kReqNL, number, digest, kReqEnd}), true, false);
    if (!posted.ok) return;
    std::error_code ec;
    // An empty reply removes the file, a reply of 1 to 8 bytes leaves it as it is, and a longer
    // one replaces it.
    if (posted.reply.empty()) {
        std::filesystem::remove(logoFile, ec);
    } else if (posted.reply.size() > 8) {
        // Written beside and renamed, so a cut write never leaves half a picture.
        std::string tmp = logoFile + ".new";
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f.write(posted.reply.data(), static_cast<std::streamsize>(posted.reply.size()));
            if (!f) {
                f.close();
                std::filesystem::remove(tmp, ec);
                return;
            }
        }
        std::filesystem::rename(tmp, logoFile, ec);
        // If the rename fails the temporary file is removed and the old logo stays.
        if (ec) std::filesystem::remove(tmp, ec);
    }
}

// The reply and any failure are ignored, and stop can cut the post short.
void SendTeamViewerID(const std::string& id, std::stop_token stop) {
    std::string agent = AgentID.get();
    PostRequest(TScript::Agent,
                RequestText({"SENDTEAMVIEWERID:", kReqNL, id, kReqTab, agent, kReqEnd}), true, true,
                stop);
}

// The request text, AgentID included, is fixed here on the calling thread. Sending goes through
// PostPresence, so while one state is on its way only the newest waits.
void SendPartnerState(int state) {
    std::string text = RequestText(
        {"SENDPARTNERSTATE:", kReqNL, std::to_string(state), kReqTab, AgentID.get(), kReqEnd});
    PostPresence(
        [text](std::stop_token stop) { PostRequest(TScript::Agent, text, true, true, stop); });
}

// Returns the SIPNUMBER: value. It returns -1 for a failed post (connection box), an ERROR: reply
// (no box) or an unreadable one (unknown-error box). A number other than -1 also stores the
// specialist on Services[index] when index is in range.
std::int32_t RingConform(const std::string& serviceCode, const std::string& connectionID,
                         int index) {
    auto posted = PostRequest(TScript::Agent,
                              RequestText({"RINGCONFORM:", kReqNL, "CONNECTIONID:", connectionID,
                                           kReqTab, "SERVICECODE:", serviceCode, kReqEnd}),
                              true);
    if (!posted.ok) {
        ShowConnectionError();
        return -1;
    }
    TRingConformReply r = ParseRingConformReply(posted.reply);
    if (r.kind == TReplyKind::Error) return -1;
    if (r.kind != TReplyKind::Good) {
        ShowServerError(-1);
        return -1;
    }
    if (r.number != -1) {
        std::lock_guard lock(ServicesLock);
        if (index >= 0 && static_cast<std::size_t>(index) < Services.size())
            Services[static_cast<std::size_t>(index)].ActiveSpecialist = r.specialist;
    }
    return r.number;
}

bool GetName(const std::string& number, TUserProfile& profile, std::stop_token stop) {
    auto posted = PostRequest(TScript::Agent, RequestText({"GETNAME:", kReqNL, number, kReqEnd}),
                              true, true, stop);
    // A network failure reads as the empty reply, which is neither framed nor an error.
    TGetNameReply r = ParseGetNameReply(posted.ok ? posted.reply : std::string());
    if (r.kind == TReplyKind::Good) {
        profile = r.profile;
        return true;
    }
    // A stopped lookup and an ERROR: reply show no box. On any failure profile is left as it was.
    if (r.kind == TReplyKind::Unknown && !stop.stop_requested()) ShowServerError(-1, stop);
    return false;
}

bool GetName(const std::string& number, TSharedValue<TUserProfile>& profile, std::stop_token stop) {
    TUserProfile p = profile.get();
    if (!GetName(number, p, stop)) return false;
    // The shared profile is replaced in one set, and only on success.
    profile.set(p);
    return true;
}

void GetServicePartner(const std::string& number) {
    auto posted = PostRequest(TScript::Agent,
                              RequestText({"GETSERVICEPARTNER:", kReqNL, number, kReqEnd}), true);
    // A failed post parses the empty text, so PartnerInfo is then cleared to empty fields rather
    // than kept.
    PartnerInfo.set(ParseServicePartnerReply(posted.ok ? posted.reply : std::string()));
}

std::optional<platform::TDateTime> GetServerDate() {
    // nullopt for a failed post, or a reply that is not a SENDDATE: frame with a readable date.
    auto posted = PostRequest(TScript::Agent, RequestText({"GETDATE:", kReqNL, kReqEnd}), true);
    if (!posted.ok) return std::nullopt;
    return ParseServerDateReply(posted.reply);
}

void CancelLogin(const std::string& connectionID, std::stop_token stop) {
    PostRequest(TScript::Agent, RequestText({"CANCELLOGIN:", kReqNL, connectionID, kReqEnd}), true,
                true, stop);
}

std::int32_t ConformRegistration(const std::string& number, std::stop_token stop) {
    std::string connection = ConnectionID.get();
    auto posted = PostRequest(
        TScript::Agent,
        RequestText({"CONFORMREGISTRATION:", kReqNL, number, kReqTab, connection, kReqEnd}), true,
        true, stop);
    // 0 for a failed post, otherwise the parsed value, which is 2 for an unreadable reply.
    if (!posted.ok) return 0;
    return ParseConformRegistrationReply(posted.reply);
}

std::string GetPartnerMail(const std::string& serviceCode, const std::string& connectionID) {
    auto posted = PostRequest(TScript::Agent,
                              RequestText({"GETPARTNERMAIL:", kReqNL, "CONNECTIONID:", connectionID,
                                           kReqTab, "SERVICECODE:", serviceCode, kReqEnd}),
                              true);
    // The reply comes back unparsed. A failed post gives empty text and no box.
    return posted.ok ? posted.reply : std::string();
}

bool SendEmail(const std::string& address, const std::string& subject, const std::string& body) {
    auto posted = PostRequest(TScript::Agent,
                              RequestText({"SENDEMAIL:", kReqNL, address, kReqTab, subject, kReqTab,
                                           body, "\n\r", address, kReqEnd}),
                              true);
    // Only a stripped reply of exactly "1" counts as sent.
    return posted.ok && posted.reply == "1";
}

void SetCallingService(const std::string& serviceName) {
    std::string agent = AgentID.get();
    // The reply is ignored, and no stop token is passed, so this post cannot be cut short.
    PostRequest(TScript::Agent,
                RequestText({"SETCALLINGSERVICE:", kReqNL, agent, kReqTab, serviceName, kReqEnd}),
                true);
}

// ---------------------------------------------------------------------------------------
// Caller-name lookup
// ---------------------------------------------------------------------------------------

namespace {
// The thread sets done as its last step, so StartGetCallerName can join finished lookups without
// waiting long. The record stays in a list until it is joined, so the thread's self pointer
// remains valid.
struct TLookup {
    std::atomic<bool> done{false};
    std::jthread thread;
};
std::mutex gLookupsLock;
std::list<std::unique_ptr<TLookup>> gLookups;
// The number of the newest lookup: only its answer speaks of the call now on screen.
std::atomic<std::uint64_t> gNewestLookup{0};

void GetCallerNameThread(std::stop_token stop, std::string sipCaller, TLookup* self,
                         std::uint64_t number) {
    // GetName itself may show the unknown-error box from this thread before the answer goes to the
    // GUI.
    platform::RunGuarded([&] {
        std::string user = ExtractSipUser(sipCaller);
        TUserProfile profile;
        bool found = GetName(user, profile, stop);
        RunOnGuiThread(
            [&] {
                // The check runs inside the GUI call, just before CallerProfile is written, so an
                // answer for an earlier call is dropped there.
                if (number != gNewestLookup.load()) return;
                // An unknown caller has no name: never the one of a caller before.
                CallerProfile.set(found ? profile : TUserProfile{});
                GetClientUi().CallerInfo(found);
            },
            stop);
    });
    // Set after the guarded body returns, so the next StartGetCallerName can reap this record.
    self->done = true;
}
} // namespace

void StartGetCallerName(const std::string& sipCaller) {
    std::lock_guard lock(gLookupsLock);
    // Threads that have finished are joined here, so their handles do not pile up.
    gLookups.remove_if([](const std::unique_ptr<TLookup>& l) { return l->done.load(); });
    auto lookup = std::make_unique<TLookup>();
    TLookup* self = lookup.get();
    // std::jthread passes its stop token first, since the function takes one, and copies
    // sipCaller. ++gNewestLookup numbers this lookup and makes every earlier one stale: after
    // three calls, threads 1 and 2 drop their answers.
    lookup->thread = std::jthread(GetCallerNameThread, sipCaller, self, ++gNewestLookup);
    gLookups.push_back(std::move(lookup));
}

void StopCallerNameLookups() {
    std::list<std::unique_ptr<TLookup>> running;
    {
        std::lock_guard lock(gLookupsLock);
        // The list is taken out under the lock, so the stop and join below run without holding it.
        running.swap(gLookups);
    }
    // Every lookup is asked to stop before any is joined, so one slow lookup does not delay the
    // others' stop.
    for (auto& l : running)
        l->thread.request_stop();
    running.clear(); // joins
}
