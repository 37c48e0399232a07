#pragma once
// Whether what the program sent or wrote carries a secret. Agent requests are read field by
// field: their separators are printable text ("\t" is a backslash and a "t"), so a search for
// the secret as a word of its own would never see it between two separators.
#include "service/SendRequest.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace remotetest {

// The fields of a request text, cut at every separator of the protocol.
inline std::vector<std::string> RequestFields(std::string_view text) {
    // The longest first: the end mark begins with the line separator.
    const std::string_view separators[] = {kReqEnd, kReqNL, kReqTab, kReqVTab};
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t at = 0; at < text.size();) {
        bool cut = false;
        for (std::string_view sep : separators) {
            if (text.substr(at).starts_with(sep)) {
                fields.push_back(field);
                field.clear();
                at += sep.size();
                cut = true;
                break;
            }
        }
        if (!cut) field += text[at++];
    }
    fields.push_back(field);
    return fields;
}

// Whether a request carries the secret as a field of its own, bare or after a label of the
// protocol ("PASSWORD:" and the like).
inline bool CarriesField(std::string_view request, std::string_view secret) {
    for (const std::string& f : RequestFields(request)) {
        if (f == secret) return true;
        const std::size_t colon = f.find(':');
        if (colon != std::string::npos && colon > 0 && f.substr(colon + 1) == secret &&
            f.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == colon)
            return true;
    }
    return false;
}

// Whether text holds the secret as a word of its own: a password of four digits is also
// found inside longer numbers and hexadecimal digests, which are no leak.
inline bool HoldsWord(const std::string& text, const std::string& secret) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
        if ((at == 0 || !word(text[at - 1])) &&
            (at + secret.size() == text.size() || !word(text[at + secret.size()])))
            return true;
    return false;
}

} // namespace remotetest
