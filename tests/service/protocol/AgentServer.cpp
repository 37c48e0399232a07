/*
 * Runs throwaway local servers for protocol tests. Server starts PHP's built-in web server on a
 * free port over the agentserver fixture, telling it through environment variables where the JSON
 * reply table is and where to log requests. Proxy starts tinyproxy with a config filled in from a
 * template. Tests change the replies with Set or Reset, each of which makes writeTable rewrite the
 * whole table file, and read back what the client sent with Requests, which parses the log one
 * JSON line per request. Binary replies and bodies travel as base64 through the small encoder and
 * decoder here.
 */
#include "tests/service/protocol/AgentServer.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace agentserver {

namespace {
// The standard base64 alphabet: a character's index here is its 6-bit value, which Base64Decode
// finds by strchr.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a string field of one JSON line written by the fixture (json_encode output:
// only the standard escapes occur).
std::string JsonField(const std::string& line, const std::string& key) {
    // Matches only a string value with no space after the colon, as json_encode writes it; a
    // missing key gives an empty string.
    std::string tag = "\"" + key + "\":\"";
    auto at = line.find(tag);
    if (at == std::string::npos) return {};
    std::string out;
    for (std::size_t i = at + tag.size(); i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') break;
        // A backslash that is the last character of the line is kept as it is.
        if (c != '\\' || i + 1 >= line.size()) {
            out.push_back(c);
            continue;
        }
        char e = line[++i];
        switch (e) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'u': {
            // Four hex digits follow; i is left on the last of them so the loop's ++i moves past.
            // stoul throws if they are not hex.
            unsigned v = std::stoul(line.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (v < 0x80)
                out.push_back(static_cast<char>(v));
            else
                out += "?"; // only ASCII fields are read through here
            break;
        }
        default:
            out.push_back(e);
        }
    }
    return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so text that contains from is not replaced
    // again: replacing "a" with "aa" in "a" gives "aa" and stops.
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}
} // namespace

std::string Base64Encode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    // Each full three-byte group becomes four characters, taking six bits at a time from the top
    // of the 24-bit n.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
    }
    // One byte left gives two characters and two '=' pads, and two bytes left give three
    // characters and one pad. For example, "M" (0x4D) gives "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kB64[n >> 18], kB64[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
    }
    return out;
}

// Characters outside the alphabet, '=' pads and line breaks included, are skipped. Each alphabet
// character adds six bits to acc, and a byte is emitted whenever eight are held, so the leftover
// bits of a padded tail are dropped.
std::string Base64Decode(const std::string& text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        // The nul check is needed because strchr would match the alphabet's terminator and give
        // index 64.
        const char* p = c ? std::strchr(kB64, c) : nullptr;
        if (!p) continue;
        // Bits shifted out of the top of acc do not matter: at most the low 14 are ever read.
        acc = (acc << 6) | static_cast<unsigned>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

Server::Server() {
    if (!testsupport::HaveCommand("php")) throw std::runtime_error("php is not installed");
    fPort = testsupport::FreePort();
    // The table and an empty log exist before the server starts, so the first request finds both.
    writeTable();
    testsupport::WriteFile(fDir.file("requests.log"), "");
    fProcess = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"php", "-S", "127.0.0.1:" + std::to_string(fPort), "-t",
                                 testsupport::Fixture("agentserver")},
        fDir.file("php.log"),
        std::map<std::string, std::string>{{"AGENT_TABLE", fDir.file("table.json")},
                                           {"AGENT_LOG", fDir.file("requests.log")},
                                           // Workers, so that a delayed answer does not hold
                                           // up the next request. A dropped connection costs
                                           // one of them (the server does not replace it),
                                           // so a test may drop six at most.
                                           {"PHP_CLI_SERVER_WORKERS", "6"}});
    // On timeout the server's own log goes into the exception text.
    if (!testsupport::WaitForTcpPort(fPort, std::chrono::seconds(10)))
        throw std::runtime_error("php -S did not start: " + fProcess->log());
}

Server::~Server() = default;

std::string Server::Root() const {
    return "http://127.0.0.1:" + std::to_string(fPort);
}

// One reply per keyword: setting a keyword again replaces its reply, and the table file is
// rewritten at once.
void Server::Set(const std::string& keyword, const Reply& reply) {
    fTable[keyword] = reply;
    writeTable();
}

void Server::Reset() {
    fTable.clear();
    writeTable();
}

namespace {
// A JSON string of ASCII text (the requests' separators are backslashes).
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Fields at their defaults are left out: no delay, status 200, no redirect, close and cut false,
// no cases. The reply bytes go as base64 so any binary reply survives JSON.
void WriteEntry(std::ostringstream& j, const Reply& r) {
    j << "{\"reply_b64\":\"" << Base64Encode(r.bytes) << "\"";
    if (r.delayMs) j << ",\"delay_ms\":" << r.delayMs;
    if (r.status != 200) j << ",\"status\":" << r.status;
    if (!r.redirect.empty()) j << ",\"redirect\":\"" << r.redirect << "\"";
    if (r.close) j << ",\"close\":true";
    if (r.cut) j << ",\"cut\":true";
    if (!r.cases.empty()) {
        j << ",\"cases\":[";
        for (std::size_t i = 0; i < r.cases.size(); ++i) {
            if (i) j << ",";
            std::ostringstream one;
            // Each case is a full reply written recursively. substr(1) drops its opening brace so
            // its fields follow "when" in one object, as in {"when":"x","reply_b64":"..."}.
            WriteEntry(one, r.cases[i].second);
            // The case's own fields, with the text it answers.
            j << "{\"when\":" << JsonString(r.cases[i].first) << "," << one.str().substr(1);
        }
        j << "]";
    }
    j << "}";
}
} // namespace

void Server::writeTable() {
    std::ostringstream j;
    j << "{";
    bool first = true;
    // fTable's iteration order decides the order of the keys, which are written without escaping.
    for (auto& [key, r] : fTable) {
        if (!first) j << ",";
        first = false;
        j << "\"" << key << "\":";
        WriteEntry(j, r);
    }
    j << "}";
    // Written whole and renamed, so a request never reads half a table.
    testsupport::WriteFile(fDir.file("table.json.new"), j.str());
    std::filesystem::rename(fDir.file("table.json.new"), fDir.file("table.json"));
}

// Reads the whole log each time, so it returns every request since the last ClearRequests in
// logged order. Blank lines are skipped, and a field missing from a line comes back empty.
std::vector<Request> Server::Requests() const {
    std::vector<Request> out;
    std::istringstream in(testsupport::ReadFile(fDir.file("requests.log")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Request r;
        r.script = JsonField(line, "script");
        r.method = JsonField(line, "method");
        r.keyword = JsonField(line, "keyword");
        r.text = Base64Decode(JsonField(line, "request_b64"));
        r.postKeys = JsonField(line, "post_keys");
        r.rawBody = Base64Decode(JsonField(line, "raw_body_b64"));
        r.contentType = JsonField(line, "content_type");
        r.via = JsonField(line, "via");
        out.push_back(std::move(r));
    }
    return out;
}

void Server::ClearRequests() {
    testsupport::WriteFile(fDir.file("requests.log"), "");
}

Proxy::Proxy(const std::string& user, const std::string& password) {
    if (!testsupport::HaveCommand("tinyproxy")) throw std::runtime_error("tinyproxy is missing");
    fPort = testsupport::FreePort();
    // The template's @PORT@, @USER@ and @PASSWORD@ placeholders are filled in before tinyproxy
    // reads the file.
    std::string conf = testsupport::ReadFile(testsupport::Fixture("agentserver/tinyproxy.conf.in"));
    conf = Replace(conf, "@PORT@", std::to_string(fPort));
    conf = Replace(conf, "@USER@", user);
    conf = Replace(conf, "@PASSWORD@", password);
    testsupport::WriteFile(fDir.file("tinyproxy.conf"), conf);
    // -d keeps tinyproxy in the foreground, so it stays the child that Process started and its
    // output goes to the log.
    fProcess = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", fDir.file("tinyproxy.conf")},
        fDir.file("tinyproxy.log"));
    if (!testsupport::WaitForTcpPort(fPort, std::chrono::seconds(10)))
        throw std::runtime_error("tinyproxy did not start: " + fProcess->log());
}

std::string Proxy::Log() const {
    return fProcess->log();
}

// The keywords in request order, so a whole sequence of calls can be compared in one assertion.
std::vector<std::string> RequestKeywords(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(r.keyword);
    return out;
}

} // namespace agentserver
