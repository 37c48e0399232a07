#pragma once
// The ini engine: Oskel.ini's text read and written the Windows way, and the settings object
// that keeps it in a file.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// An ini file read and written the Windows way: section and key names compare without
// regard to ASCII case, values are trimmed of blanks and of one pair of enclosing quotes on
// reading, and a line starting with ';' is a comment. Every read goes to the file and every
// write replaces it atomically (temporary file and rename), so there is no cache and nothing
// to save. The file is created with mode 0600: it holds the stored credentials and the proxy
// password.
//
// A file of the user's own in a folder the user may not write cannot be replaced: it is
// rewritten in place instead. When a write fails all the same (no file and a folder that
// cannot be written) or the file exists but cannot be read, the failure is reported once and
// the object goes on in memory from what it knew, so the program keeps working from its
// defaults and an unreadable file is never overwritten. The report is made once the object's
// lock is let go: the box that shows it waits for the user, and whatever reads a setting
// meanwhile must not wait for the box.
class TSettingsIni {
  public:
    explicit TSettingsIni(std::filesystem::path fileName);

    const std::filesystem::path& FileName() const { return fFileName; }
    bool FileExists() const;

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

    // A missing value, or one that is not a decimal 32-bit integer, gives def.
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t def) const;
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);

    // Stored as "1" and "0"; any integer other than 0 reads as true.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    void WriteBool(std::string_view section, std::string_view key, bool value);

    // Written with the decimal separator of FormatSettings; read with "," or "." alike so
    // that a file written under another locale still reads.
    double ReadFloat(std::string_view section, std::string_view key, double def) const;
    void WriteFloat(std::string_view section, std::string_view key, double value);

    bool ValueExists(std::string_view section, std::string_view key) const;
    bool SectionExists(std::string_view section) const;
    void DeleteKey(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

    // True once a write has failed; from then on the object works in memory only.
    bool InMemoryOnly() const;

  private:
    class Guard;
    std::string loadLocked() const;
    void storeLocked(const std::string& text);
    void goInMemoryLocked(const std::string& text, int err, const char* verb) const;
    std::optional<std::string> findLocked(std::string_view section, std::string_view key) const;

    std::filesystem::path fFileName;
    mutable std::mutex fLock;
    mutable bool fInMemory = false;
    mutable std::string fMemory; // the content while in memory only
    mutable std::string fReport; // a failure to report once the lock is let go
};

// The ini reader on its own: the value of section/key in an ini text, or nothing. Used by
// TSettingsIni and fed directly by the fuzzer.
std::optional<std::string> IniFindValue(std::string_view text, std::string_view section,
                                        std::string_view key);
// The ini text with section/key set to value (nullopt deletes the key), keeping every other
// line as it stands.
std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        const std::optional<std::string_view>& value);
std::string IniEraseSection(std::string_view text, std::string_view section);
bool IniSectionExists(std::string_view text, std::string_view section);
