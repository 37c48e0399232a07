#pragma once
// Launcher of the stand-in agent server (PHP's built-in server running the fixture scripts
// under tests/fixtures/agentserver) and of tinyproxy as a real proxy with basic
// authentication. Each instance runs on its own free port with its own table and log.
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agentserver {

// How the stand-in answers one keyword.
struct Reply {
    Reply() = default;
    Reply(std::string b, int delay = 0, int httpStatus = 200)
        : bytes(std::move(b)), delayMs(delay), status(httpStatus) {}
    std::string bytes;    // the reply body, byte for byte (Windows-1251 where it is text)
    int delayMs = 0;      // wait before answering
    int status = 200;     // HTTP status
    std::string redirect; // answer 302 with this Location
    bool close = false;   // drop the connection without a reply (six per server at most)
    bool cut = false;     // announce a longer body than is sent: the connection ends mid-reply
    // Answers for requests that hold a given ASCII text (the first that matches wins), as a
    // server answers by what it is asked: {text, reply}.
    std::vector<std::pair<std::string, Reply>> cases;
};

// One request as PHP's form decoder saw it.
struct Request {
    std::string script; // "k3.php" or "chat2.php"
    std::string method;
    std::string keyword;
    std::string text;     // $_POST['request'], bytes as decoded
    std::string postKeys; // names of every decoded form field, joined by ","
    std::string rawBody;
    std::string contentType;
    std::string via; // the Via header a proxy adds
};

class Server {
  public:
    Server();
    ~Server();
    std::uint16_t Port() const { return fPort; }
    // The web root, as the settings' HTTPHOST holds it (no trailing "/").
    std::string Root() const;
    std::string AgentScript() const { return Root() + "/AgentServer/k3.php"; }
    std::string ChatScript() const { return Root() + "/AgentServer/chat2.php"; }

    // Replaces the answer for a keyword ("*" for every keyword not listed).
    void Set(const std::string& keyword, const Reply& reply);
    void Set(const std::string& keyword, const std::string& bytes) { Set(keyword, Reply(bytes)); }
    void Reset();
    std::vector<Request> Requests() const;
    void ClearRequests();

  private:
    void writeTable();
    testsupport::TempDir fDir;
    std::uint16_t fPort = 0;
    std::map<std::string, Reply> fTable;
    std::unique_ptr<testsupport::Process> fProcess;
};

// tinyproxy with basic authentication, in the foreground on a free port.
class Proxy {
  public:
    Proxy(const std::string& user, const std::string& password);
    std::uint16_t Port() const { return fPort; }
    std::string Log() const;

  private:
    testsupport::TempDir fDir;
    std::uint16_t fPort = 0;
    std::unique_ptr<testsupport::Process> fProcess;
};

// The keywords of requests, in their order.
std::vector<std::string> RequestKeywords(const std::vector<Request>& requests);

std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);

} // namespace agentserver
