#pragma once
// Small routines over protocol byte strings. Positions count from 0; "not found" is
// std::string::npos.
#include <cstddef>
#include <string>
#include <string_view>

// The position of the first ch at or after from.
std::size_t PosFrom(char ch, std::string_view s, std::size_t from);
// s from position from to its end (empty when from is past the end).
std::string CopyFrom(std::string_view s, std::size_t from);
// s without its leading characters that belong to set; empty when all of them do.
std::string TrimLeadingSet(std::string_view s, std::string_view set);
// How many times ch occurs in s.
std::size_t CountChar(std::string_view s, char ch);
// s with every from replaced by to.
std::string ReplaceChar(std::string_view s, char from, char to);
// Equal but for the case of the Latin letters: protocol names (ini keys, SIP headers and
// parameters, device names) compare this way, whatever the locale.
bool SameText(std::string_view a, std::string_view b);
// Blank, tab, CR, vertical tab and form feed: what ini lines and header values are trimmed of.
bool IsBlankByte(char c);
// s without its leading and trailing blanks.
std::string_view TrimBlanks(std::string_view s);
// The bytes as lower-case hexadecimal digits, two per byte: how digests are printed.
std::string HexDigits(const void* bytes, std::size_t length);
