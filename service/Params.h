#pragma once
// The settings file Oskel.ini beside the program, the values derived from it, the log and
// the small routines used around a session.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "service/CriptString.h"
#include "service/IniFile.h"
#include "service/Log.h"
#include "service/md5.h"

// The one settings object of the program: made by the open sequence, freed by the main
// window's destruction (CloseSettingsFile).
extern std::unique_ptr<TSettingsIni> SettingsIni;

// Deployment values: the service's web root (no path, no trailing "/") and the SIP server.
// Oskel.ini overrides both (general HTTPHOST, general SipServer).
inline constexpr std::string_view kDefaultWebRoot = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultSipServerHost = "127.0.0.1";
inline constexpr std::string_view kAgentScriptPath = "/AgentServer/k3.php";
inline constexpr std::string_view kChatScriptPath = "/AgentServer/chat2.php";

// The folder of the running program (from /proc/self/exe), with a trailing separator.
std::filesystem::path ProgramFolder();

// Writes the defaults of a new file.
void WriteDefaultSettings(TSettingsIni& ini);

// The open sequence of the main window's set-up: makes SettingsIni on folder/Oskel.ini
// (ProgramFolder() when folder is empty), writing the defaults when the file is missing,
// migrates old keys and sets UpdatePageURL, AgentScriptURL, ChatScriptURL and SipServerHost.
void OpenSettingsFile(const std::filesystem::path& folder = {});
void CloseSettingsFile();

// Set once by the open sequence, before any worker thread starts; read-only afterwards.
// WebRootURL is the service's web root (general HTTPHOST).
extern std::string WebRootURL;
extern std::string AgentScriptURL;
extern std::string ChatScriptURL;
extern std::string UpdatePageURL;
extern std::string SipServerHost;

// A page address as stored (login URL, general updateURL): one that is still the compiled
// default on the built-in root follows the configured root, so that a deployment which sets
// only HTTPHOST has all its pages on its own host.
std::string FollowWebRoot(const std::string& stored, std::string_view path);
inline constexpr std::string_view kForgetPath = "/forget";
inline constexpr std::string_view kUpdatePagePath = "/distribs/updates.htm";

// Widget keys of the Vidgets section and their captions (captions as UTF-8 window text).
inline constexpr int kWidgetBoxCount = 6;
extern const char* const WidgetBoxNames[kWidgetBoxCount];
extern const char* const WidgetBoxCaptions[kWidgetBoxCount];

// ---------------------------------------------------------------------------------------
// Proxy
// ---------------------------------------------------------------------------------------

// Host, User and Password are Windows-1251 byte strings of at most 255 bytes.
struct TProxySettings {
    bool UseProxy = false;
    std::string Host;
    std::int32_t Port = 0;
    bool Authentication = false;
    std::string User;
    std::string Password;
};

// Cuts a text to the 255 bytes a short string holds.
std::string ShortString(std::string_view s, std::size_t maxBytes = 255);

// The program-wide proxy record. Worker threads read it while the settings window may store
// a new one, so it is only ever copied whole under a lock.
class TSharedProxySettings {
  public:
    TProxySettings get() const;
    void set(const TProxySettings& value);

  private:
    mutable std::mutex fLock;
    TProxySettings fValue;
};
extern TSharedProxySettings ProxySettings;

// Reads the proxy section into settings.
void LoadProxySettings(TSettingsIni& ini, TProxySettings& settings);
// Fills the global ProxySettings from SettingsIni.
void LoadProxySettings();

// The scrambler's key and constants (login section), defaulting to the built-in ones.
TScramblerKey LoadScramblerKey(TSettingsIni& ini);

// ---------------------------------------------------------------------------------------
// Window placement, as pure functions over rectangles
// ---------------------------------------------------------------------------------------

struct TBounds {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    int Right() const { return Left + Width; }
    int Bottom() const { return Top + Height; }
    bool operator==(const TBounds&) const = default;
};

struct TMonitor {
    TBounds Bounds;
    TBounds WorkArea;
    bool Primary = false;
};

// The monitor that a window overlaps most, or the closest one when it overlaps none.
const TMonitor* NearestMonitor(const std::vector<TMonitor>& monitors, const TBounds& window);
// The rectangle spanning all monitors.
TBounds VirtualDesktop(const std::vector<TMonitor>& monitors);

// Pulls a stored main-window rectangle back inside: the top against the work area of the
// nearest monitor (the bottom only when the top was inside), the left against the virtual
// desktop (the right only when the left was inside).
TBounds PlaceFromGeneral(TBounds stored, const std::vector<TMonitor>& monitors);
// The floating and login windows' position from the button section values; a rectangle not
// wholly inside gives the window centred on the primary monitor.
TBounds PlaceFromButton(std::optional<int> top, std::optional<int> left, int width, int height,
                        const std::vector<TMonitor>& monitors);

struct TFormPlacement {
    TBounds Bounds;
    int AlphaBlendValue = 255;
};

TFormPlacement LoadFormPlacement(TSettingsIni& ini, const std::vector<TMonitor>& monitors);
TFormPlacement LoadButtonPlacement(TSettingsIni& ini, int width, int height,
                                   const std::vector<TMonitor>& monitors);

// ---------------------------------------------------------------------------------------
// Date and time text
// ---------------------------------------------------------------------------------------

// The program-wide format settings, taken from the user's locale at start.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char DateSeparator = '.';
    char TimeSeparator = ':';
};
extern TFormatSettings FormatSettings;
// Reads the separators of the user's locale (LC_NUMERIC and LC_TIME) into FormatSettings.
void LoadLocaleFormatSettings();

// Pattern letters: d/dd day, m/mm month (minutes right after an hour), yy/yyyy year, h/hh
// hour (24-hour), n/nn minutes, s/ss seconds, z/zzz milliseconds; ":" the time separator,
// "/" the date separator; text in single or double quotes and any other character as it
// stands.
std::string FormatDateTimeStr(std::string_view pattern, platform::TDateTime dateTime,
                              const TFormatSettings& settings = FormatSettings);

// ---------------------------------------------------------------------------------------
// Session routines
// ---------------------------------------------------------------------------------------

bool IsInternetConnected();

// The user part of a SIP address: the text between the first "<sip:" and the first "@"
// after it.
std::string ExtractSipUser(std::string_view address);

// ---------------------------------------------------------------------------------------
// Session data of the agent-server protocol (identity, profiles, partner)
// ---------------------------------------------------------------------------------------

// A value that worker threads read while the GUI thread may replace it: always copied whole
// under its lock.
template <class T> class TSharedValue {
  public:
    TSharedValue() = default;
    explicit TSharedValue(T value) : fValue(std::move(value)) {}
    T get() const {
        std::lock_guard lock(fLock);
        return fValue;
    }
    void set(T value) {
        std::lock_guard lock(fLock);
        fValue = std::move(value);
    }
    // Changes the value in place, in one step under the lock.
    template <class F> void update(F&& change) {
        std::lock_guard lock(fLock);
        change(fValue);
    }

  private:
    mutable std::mutex fLock;
    T fValue{};
};

// Name and organisation behind a number (GETNAME), Windows-1251, cut to the sizes given.
struct TUserProfile {
    std::string Surname;      // 100 bytes
    std::string GivenName;    // 100
    std::string Patronymic;   // 100
    std::string Field4;       // 100
    std::string Remainder;    // 100
    std::string Organization; // 200
    std::string Field7;       // 200
    std::string Field5;       // 20
    bool operator==(const TUserProfile&) const = default;
};

// The user's service partner (GETSERVICEPARTNER), Windows-1251, cut to the sizes given.
struct TPartnerInfo {
    std::string Title;   // 50 bytes
    std::string Address; // 200
    std::string EMail;   // 50
    std::string Phone;   // 20
    bool operator==(const TPartnerInfo&) const = default;
};

// Identity: the running version, the credentials in hand, and what USERAUTH returned (the
// user's number and the session's connection value; empty until the first login and kept
// at log-out).
extern TSharedValue<std::string> ClientVersion;
extern TSharedValue<std::string> LoginID;
extern TSharedValue<std::string> UserPassword;

// What USERAUTH returned is one value: a login replaces both parts in one step, so a worker
// never reads one login's number beside another's connection value.
struct TIdentity {
    std::string AgentID;
    std::string ConnectionID;
};
extern TSharedValue<TIdentity> Identity;

// One part of Identity, read and written under its lock.
class TIdentityField {
  public:
    explicit constexpr TIdentityField(std::string TIdentity::*field) : fField(field) {}
    std::string get() const;
    void set(std::string value);

  private:
    std::string TIdentity::*fField;
};
extern TIdentityField AgentID;
extern TIdentityField ConnectionID;

extern TSharedValue<TUserProfile> UserProfile;   // the user's own name (GETNAME of AgentID)
extern TSharedValue<TUserProfile> CallerProfile; // the caller of an incoming call
extern TSharedValue<TPartnerInfo> PartnerInfo;

// Context of the call in progress.
extern TSharedValue<std::string> CallingServiceName;
extern TSharedValue<std::string> CallingServiceMail;
extern TSharedValue<std::string> LastDialedNumber;
