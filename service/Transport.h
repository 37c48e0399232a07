#pragma once
// The program's one HTTP road, to the agent server and to the update downloads: one libcurl
// easy handle per request, no state kept between requests, and every failure returned as a
// result rather than thrown. Each caller brings its own policy (redirects, limits, where the
// body goes).
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The proxy settings a single request applies. An empty host means "go direct", whatever
// `use` says; applied settings (`use`) make the request follow redirects.
struct ProxyChoice {
    bool use = false;
    std::string host;
    int port = 0;
    bool authentication = false;
    std::string user;
    std::string password;
};

// What a request got back. `ok` is true only for a final status in 2xx with the whole body
// read; everything else (refused, time limit, broken connection, an HTTP error status, a
// reply over the size cap) is a network failure with `error` saying which, for the log of a
// maintainer and never for the user.
struct HttpResult {
    bool ok = false;
    long status = 0;
    std::string body;
    std::string error;
    std::uint64_t received = 0; // body bytes, also those written to a file
};

// Limits of every request. Overridable so that tests of a silent server need not wait half
// a minute; the program keeps the defaults.
struct TransportLimits {
    long connectTimeoutMs = 10000;
    long noDataTimeoutMs = 30000;
    long totalTimeoutMs = 0; // the whole exchange; 0 for none
    std::size_t maxReplyBytes = 32u * 1024u * 1024u;
    long maxRedirects = 15;
};
void SetTransportLimits(const TransportLimits& limits);
TransportLimits GetTransportLimits();
inline TransportLimits DefaultTransportLimits() {
    return {};
}

// The form value as the agent server's form decoder expects it: bytes from 33 to 127 go as
// they are, every other byte as %XX (upper-case hex). Besides the characters that URLs
// reserve, "&", "+" and "=" are escaped too, so that text a user typed can never end the
// `request` field early or add a field of its own.
std::string EncodeFormValue(std::string_view bytes);

// One request as its caller shapes it.
struct HttpRequest {
    std::string url;
    const std::string* postBody = nullptr; // a form post of these bytes; a GET when null
    ProxyChoice proxy;
    TransportLimits limits;
    bool followRedirects = false;
    // Redirects may only lead to https (a download that began secure stays secure).
    bool httpsOnlyRedirects = false;
    std::vector<std::string> headers;
    // The body is written to this descriptor instead of memory, within maxReplyBytes as well.
    int bodyFd = -1;
    // The body counts as whole only when the server said where it ends: an HTTP/1.x body
    // ended by the connection's close is refused, and a stated length must match.
    bool requireKnownEnd = false;
};
HttpResult HttpSend(const HttpRequest& request, std::stop_token stop = {});

// One form post of `body` (already "request=" + encoded text). With proxy settings applied,
// redirects are followed; without them, a redirect is a final status outside 2xx. A stop
// request ends the transfer at once (the waiting is woken) as a network failure.
HttpResult HttpPost(const std::string& url, const std::string& body, const ProxyChoice& proxy,
                    std::stop_token stop = {});
// A plain GET; the page itself is of no interest to the callers, only whether it came.
HttpResult HttpGet(const std::string& url, const ProxyChoice& proxy, std::stop_token stop = {});

// An HTTP client object, so that the one the main window owns can be handed to the call
// record and replaced by a test.
class THttpClient {
  public:
    virtual ~THttpClient() = default;
    virtual HttpResult Post(const std::string& url, const std::string& body) = 0;
};

// The libcurl client without proxy.
class TCurlHttpClient : public THttpClient {
  public:
    HttpResult Post(const std::string& url, const std::string& body) override;
};
