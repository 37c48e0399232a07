#include "service/Transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::mutex gLimitsLock;
TransportLimits gLimits;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: into memory up to a cap, or into a file.
struct Sink {
    std::string* body;
    std::size_t cap;
    int fd = -1;
    std::uint64_t got = 0;
    bool overflow = false;
    int writeErrno = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->got + n > sink->cap) {
        sink->overflow = true;
        return 0; // libcurl ends the transfer with a write error
    }
    if (sink->fd >= 0) {
        for (size_t done = 0; done < n;) {
            ssize_t w = ::write(sink->fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                sink->writeErrno = w < 0 ? errno : ENOSPC;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    } else {
        sink->body->append(data, n);
    }
    sink->got += n;
    return n;
}

// How the final reply said its body ends, from its headers. Every status line starts the
// record anew: only the last reply (after redirects, interim answers and a proxy's CONNECT)
// counts.
struct Framing {
    bool chunked = false;
    std::int64_t length = -1;
};

bool HeaderIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
    auto* f = static_cast<Framing*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        *f = Framing{};
    } else if (HeaderIs(line, "content-length")) {
        std::string_view v = line.substr(15);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        std::int64_t length = 0;
        std::size_t digits = 0;
        for (; digits < v.size() && std::isdigit(static_cast<unsigned char>(v[digits])); ++digits)
            length = digits < 18 ? length * 10 + (v[digits] - '0') : -1;
        f->length = digits > 0 ? length : -1;
    } else if (HeaderIs(line, "transfer-encoding")) {
        std::string value(line.substr(18));
        for (char& ch : value)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (value.find("chunked") != std::string::npos) f->chunked = true;
    }
    return n;
}

// Watches the transfer: a stop request or too long without a byte in either direction ends
// it. Done here rather than with libcurl's low-speed check, which notices a silent server
// only seconds late.
struct Watch {
    std::stop_token stop;
    long noDataMs;
    long totalMs; // 0: no limit on the whole exchange
    curl_off_t lastDown = -1, lastUp = -1;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastData = start;
    bool timedOut = false;
    bool overTime = false;
};

int Progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<Watch*>(user);
    if (w->stop.stop_requested()) return 1;
    auto now = std::chrono::steady_clock::now();
    // A server that trickles keeps the no-data watch quiet; only the overall limit ends it.
    if (w->totalMs > 0 && now - w->start > std::chrono::milliseconds(w->totalMs)) {
        w->overTime = true;
        return 1;
    }
    if (dlnow != w->lastDown || ulnow != w->lastUp) {
        w->lastDown = dlnow;
        w->lastUp = ulnow;
        w->lastData = now;
    } else if (now - w->lastData > std::chrono::milliseconds(w->noDataMs)) {
        w->timedOut = true;
        return 1;
    }
    return 0;
}

// Every socket of a request is made close-on-exec at once: a program we start (a browser
// for a link) must not inherit a connection to the agent server.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer of c and returns its result. A stop wakes the wait at once and ends the
// transfer as aborted; the wait is also cut into short slices so that the no-data watch in
// the progress callback is looked at often.
CURLcode Transfer(CURL* c, const std::stop_token& stop) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    {
        // Ends before the multi handle goes: the callback may run on the stopping thread.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                rc = CURLE_RECV_ERROR; // no result reported: take it as a broken transfer
                while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
                break;
            }
            if (stop.stop_requested()) break;
            if (curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            if (stop.stop_requested()) break;
        }
    }
    // A name still being resolved is left to its thread rather than waited for.
    if (stop.stop_requested()) curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_multi_remove_handle(multi.get(), c);
    return rc;
}
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether a whole body came, as far as HTTP/1.x can tell: HTTP/2 and later end every body
// by its own framing, and libcurl ends a chunked one only at its last chunk.
bool EndKnown(CURL* c, const Framing& f, std::uint64_t got, std::string& why) {
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return true;
    if (f.chunked) return true;
    if (f.length < 0) {
        why = "the server did not say where the body ends";
        return false;
    }
    if (static_cast<std::uint64_t>(f.length) != got) {
        why = "got " + std::to_string(got) + " of " + std::to_string(f.length) + " bytes";
        return false;
    }
    return true;
}

} // namespace

HttpResult HttpSend(const HttpRequest& request, std::stop_token stop) {
    GlobalInit();
    HttpResult result;
    const TransportLimits& limits = request.limits;
    const ProxyChoice& proxy = request.proxy;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        result.error = "cannot create an HTTP handle";
        return result;
    }
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink{&result.body, limits.maxReplyBytes};
    sink.fd = request.bodyFd;
    Framing framing;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &framing);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    // "No data for this long" beside the caller's cap on the whole exchange: a big reply that
    // keeps flowing is fine, a server that stops talking is not.
    Watch watch{stop, limits.noDataTimeoutMs, limits.totalTimeoutMs};
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Never a proxy from the environment: only the user's own settings choose one, and no
    // NO_PROXY list may take a request away from the proxy the user asked for.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (proxy.use && !proxy.host.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.host.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (proxy.authentication) {
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        }
    } else {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    if (request.followRedirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.maxRedirects);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                         request.httpsOnlyRedirects ? "https" : "http,https");
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_slist* list = nullptr;
    auto add = [&](const char* header) {
        if (curl_slist* more = curl_slist_append(list, header)) list = more;
    };
    for (const std::string& h : request.headers)
        add(h.c_str());
    if (request.postBody) {
        const std::string& body = *request.postBody;
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // A waiting "Expect: 100-continue" only costs a round trip with servers that ignore it.
        add("Expect:");
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    CURLcode rc = Transfer(c, stop);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    result.received = sink.got;
    // A stopped transfer is a network failure whatever it had got so far.
    if (rc == CURLE_OK && stop.stop_requested()) rc = CURLE_ABORTED_BY_CALLBACK;
    if (rc != CURLE_OK) {
        result.error = sink.overflow ? "reply larger than " + std::to_string(sink.cap) + " bytes"
                       : sink.writeErrno
                           ? std::string("cannot write: ") + std::strerror(sink.writeErrno)
                       : watch.overTime        ? "over the time limit of the whole transfer"
                       : watch.timedOut        ? "no data within the time limit"
                       : stop.stop_requested() ? "stopped"
                       : errbuf[0]             ? std::string(errbuf)
                                               : std::string(curl_easy_strerror(rc));
        result.body.clear();
        return result;
    }
    if (result.status < 200 || result.status > 299) {
        result.error = "HTTP status " + std::to_string(result.status);
        result.body.clear();
        return result;
    }
    if (request.requireKnownEnd && !EndKnown(c, framing, sink.got, result.error)) {
        result.body.clear();
        return result;
    }
    result.ok = true;
    return result;
}

namespace {

HttpResult Perform(const std::string& url, const std::string* body, const ProxyChoice& proxy,
                   std::stop_token stop) {
    HttpRequest request;
    request.url = url;
    request.postBody = body;
    request.proxy = proxy;
    request.limits = GetTransportLimits();
    // Applied proxy settings also make the client follow redirects, even when they name no
    // host and the request goes direct; without them a redirect is a final answer.
    request.followRedirects = proxy.use;
    return HttpSend(request, stop);
}

} // namespace

void SetTransportLimits(const TransportLimits& limits) {
    std::lock_guard lock(gLimitsLock);
    gLimits = limits;
}

TransportLimits GetTransportLimits() {
    std::lock_guard lock(gLimitsLock);
    return gLimits;
}

std::string EncodeFormValue(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kReserved = "*<>#%\"{}|\\^[]`&+=";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b >= 33 && b <= 127 && kReserved.find(ch) == std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

HttpResult HttpPost(const std::string& url, const std::string& body, const ProxyChoice& proxy,
                    std::stop_token stop) {
    return Perform(url, &body, proxy, stop);
}

HttpResult HttpGet(const std::string& url, const ProxyChoice& proxy, std::stop_token stop) {
    return Perform(url, nullptr, proxy, stop);
}

HttpResult TCurlHttpClient::Post(const std::string& url, const std::string& body) {
    return HttpPost(url, body, ProxyChoice{});
}
