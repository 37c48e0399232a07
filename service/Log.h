#pragma once
// The program's log, log.txt: one entry per line with its time stamp. The file is the user's
// alone (mode 0600, whatever it had before) and is never reached through a symbolic link.
#include <filesystem>
#include <string>
#include <string_view>

// log.txt in the working directory unless a test points elsewhere.
void SetLogFileName(const std::filesystem::path& fileName);
std::filesystem::path LogFileName();
// Empties the log (created when missing). A symbolic link in its place is removed, never
// followed, and a new file made.
void EmptyLog();
// Appends one entry: time stamp, a blank, the text, CR LF. The digest response of an
// Authorization line never reaches the file. Throws std::system_error when the log cannot be
// written (also when log.txt is a symbolic link).
void WriteLog(std::string_view text);
// The entries of the SIP event handlers: a sent message whole, a received one's head.
void LogClientRequest(std::string_view message);
void LogServerAnswer(std::string_view message);
// The text as it goes into the log, with the secrets masked.
std::string MaskLogSecrets(std::string_view text);
