#pragma once
// The requests of the agent-server protocol: framing, posting, the error texts, and one
// blocking function per request. No request throws: each returns its result and shows its
// failure the way the protocol's users expect.
#include "platform/Clock.h"
#include "service/Chat.h"
#include "service/Params.h"
#include "service/Transport.h"

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------
// Framing and the shared steps
// ---------------------------------------------------------------------------------------

// The printable separators of request texts (backslash sequences, not control characters).
inline constexpr std::string_view kReqNL = "\\n\\r";
inline constexpr std::string_view kReqTab = "\\t";
inline constexpr std::string_view kReqVTab = "\\v";
inline constexpr std::string_view kReqEnd = "\\n\\rEND.";

// A request text from its parts (keyword, separators and fields), each cut at its first NUL:
// a NUL in one field loses the rest of that field only, never the fields after it or the
// closing "\n\rEND.".
std::string RequestText(std::initializer_list<std::string_view> parts);

// The form body of a request text: cut at its first NUL, "request=" and the encoded bytes.
// utf8 converts the Windows-1251 text to UTF-8 first (the call record).
std::string RequestFormBody(std::string_view text, bool utf8 = false);

// A reply R is framed for keyword K (colon included) when it begins with K and ends with
// "END."; its payload is R without K, the LF CR after it and the closing LF CR "END.".
bool IsFramed(std::string_view reply, std::string_view keyword);
std::string FramePayload(std::string_view reply, std::string_view keyword);

// A 32-bit integer the way the protocol writes one: leading blanks, a sign, decimal digits,
// or hexadecimal after "$" or "0x". Nothing for anything else (also on overflow).
std::optional<std::int32_t> ParseInt32(std::string_view text);

// A date-time as the server writes one: a number of days since 1899-12-30 (decimal comma or
// point), or a date "dd.mm.yyyy" with an optional time "hh:nn[:ss]".
std::optional<platform::TDateTime> ParseDateTimeText(std::string_view text);

// Non-overlapping occurrences of sub in s; 0 when either is empty.
int CountSubstr(std::string_view sub, std::string_view s);

// The user's text for an agent-server error code.
std::string_view ServerErrorText(int code);
// Shows it in the program's message box (on the GUI thread) and returns when it was closed.
void ShowServerError(int code);
// The standard information box, on the GUI thread.
void ShowInfoBox(const std::string& text);

// The proxy a request uses: ApplyProxySettings takes the record whether or not it is switched
// on; ApplyGlobalProxy takes the global ProxySettings only when its UseProxy is set.
ProxyChoice ApplyProxySettings(const TProxySettings& p);
ProxyChoice ApplyGlobalProxy();

// GET of the service's web root (WebRootURL, the configured HTTPHOST, unless url names
// another page) through the given proxy record, whether or not the record is switched on.
// Any failure shows "Неизвестная ошибка" (code 8) and returns false.
bool TestServerConnection(const TProxySettings& p);
bool TestServerConnection(const TProxySettings& p, const std::string& url);
// The same GET without a word, for a worker: a stop ends it at once as a failure.
bool ServerRootReachable(const TProxySettings& p, const std::string& url,
                         std::stop_token stop = {});

// Which script and proxy a request goes to.
enum class TScript { Agent, Chat };
struct TPosted {
    bool ok = false;   // false: a network failure
    std::string reply; // the reply after the leading CR/LF strip (raw for GETLOGO)
    std::string error; // what failed, for a maintainer
};
// Posts one request text, the one place every request goes through.
TPosted PostRequest(TScript script, std::string_view text, bool withProxy, bool strip = true,
                    std::stop_token stop = {});

// ---------------------------------------------------------------------------------------
// Reply parsers (pure; each takes a reply after the leading CR/LF strip)
// ---------------------------------------------------------------------------------------

enum class TReplyKind { Good, Error, Unknown };

struct TUserAuthReply {
    TReplyKind kind = TReplyKind::Unknown;
    int errorCode = -1;
    std::string agentID;
    std::string connectionID;
    std::vector<service> services; // fields code..expiries only
};
TUserAuthReply ParseUserAuthReply(std::string_view reply);

struct TRingConformReply {
    TReplyKind kind = TReplyKind::Unknown;
    std::int32_t number = -1;
    std::string specialist; // only when number is not -1
};
TRingConformReply ParseRingConformReply(std::string_view reply);

struct TGetNameReply {
    TReplyKind kind = TReplyKind::Unknown;
    TUserProfile profile;
};
TGetNameReply ParseGetNameReply(std::string_view reply);

TPartnerInfo ParseServicePartnerReply(std::string_view reply);
std::optional<platform::TDateTime> ParseServerDateReply(std::string_view reply);
std::int32_t ParseConformRegistrationReply(std::string_view reply);

// ---------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------

// The requests that run on workers (GETNAME, SENDTEAMVIEWERID, CONFORMREGISTRATION and the
// message fetch of Chat.h) take the worker's stop token: a stop ends the transfer at once as
// a network failure, so the request gives its failure result, and cancels any hand-over to
// the GUI thread, so that log-out and exit never wait for a worker.

// USERAUTH: on success the identity and the services are stored (services that stay keep
// their conversation, draft and specialist, matched by service identifier).
bool UserAuth(const std::string& login, const std::string& password);

std::string GetLogoTitle(const std::string& number);
// GETLOGO: refreshes logoFile ("logo.jpg" in the working directory).
void GetLogo(const std::string& number, const std::string& logoFile = "logo.jpg");
void SendTeamViewerID(const std::string& id, std::stop_token stop = {});
// Handed to the presence worker (service/Presence.h); returns at once.
void SendPartnerState(int state);
// The number to dial for Services[index], or -1; sets that service's ActiveSpecialist.
std::int32_t RingConform(const std::string& serviceCode, const std::string& connectionID,
                         int index);
// GETNAME into profile; false (profile untouched) when nothing was found.
bool GetName(const std::string& number, TUserProfile& profile, std::stop_token stop = {});
bool GetName(const std::string& number, TSharedValue<TUserProfile>& profile,
             std::stop_token stop = {});
// GETSERVICEPARTNER into PartnerInfo.
void GetServicePartner(const std::string& number);
// GETDATE; nothing when the server's date could not be had or read.
std::optional<platform::TDateTime> GetServerDate();
// A stop ends the post at once; the request may have reached the server all the same.
void CancelLogin(const std::string& connectionID, std::stop_token stop = {});
std::int32_t ConformRegistration(const std::string& number, std::stop_token stop = {});
std::string GetPartnerMail(const std::string& serviceCode, const std::string& connectionID);
bool SendEmail(const std::string& address, const std::string& subject, const std::string& body);
void SetCallingService(const std::string& serviceName);

// ---------------------------------------------------------------------------------------
// Sender names
// ---------------------------------------------------------------------------------------

struct TAbonent {
    std::string Number;
    std::string Name;
};
// Names already looked up for sender numbers; emptied at every login and log-out.
extern std::vector<TAbonent> Abonents;
extern std::mutex AbonentsLock;
void ClearAbonents();

// ---------------------------------------------------------------------------------------
// Caller-name lookup
// ---------------------------------------------------------------------------------------

// Looks up the caller of sipCaller (a From value) on a thread of its own: GETNAME into a
// profile, then on the GUI thread CallerProfile takes it and the windows are told.
void StartGetCallerName(const std::string& sipCaller);
// Ends every lookup still running (program end): their hand-over is cancelled.
void StopCallerNameLookups();
