#include "service/Transport.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

std::mutex gLimitsLock;
TransportLimits gLimits;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body;
    std::size_t cap;
    bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body->size() + n > sink->cap) {
        sink->overflow = true;
        return 0; // libcurl ends the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

// Watches the transfer: a stop request or too long without a byte in either direction ends
// it. Done here rather than with libcurl's low-speed check, which notices a silent server
// only seconds late.
struct Watch {
    std::stop_token stop;
    long noDataMs;
    curl_off_t lastDown = -1, lastUp = -1;
    std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
    bool timedOut = false;
};

int Progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<Watch*>(user);
    if (w->stop.stop_requested()) return 1;
    auto now = std::chrono::steady_clock::now();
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

HttpResult Perform(const std::string& url, const std::string* body, const ProxyChoice& proxy,
                   std::stop_token stop) {
    GlobalInit();
    HttpResult result;
    TransportLimits limits = GetTransportLimits();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        result.error = "cannot create an HTTP handle";
        return result;
    }
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink{&result.body, limits.maxReplyBytes};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    // "No data for this long" rather than a cap on the whole exchange: a big reply that keeps
    // flowing is fine, a server that stops talking is not.
    Watch watch{stop, limits.noDataTimeoutMs};
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Never a proxy from the environment: only the user's own settings choose one, and no
    // NO_PROXY list may take a request away from the proxy the user asked for.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    // Applied proxy settings also make the client follow redirects, even when they name no
    // host and the request goes direct; without them a redirect is a final answer.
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
    if (proxy.use) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.maxRedirects);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // A waiting "Expect: 100-continue" only costs a round trip with servers that ignore it.
        headers.reset(curl_slist_append(nullptr, "Expect:"));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }

    CURLcode rc = Transfer(c, stop);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    // A stopped transfer is a network failure whatever it had got so far.
    if (rc == CURLE_OK && stop.stop_requested()) rc = CURLE_ABORTED_BY_CALLBACK;
    if (rc != CURLE_OK) {
        result.error = sink.overflow           ? "reply too large"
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
    result.ok = true;
    return result;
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
