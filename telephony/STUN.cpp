#include "telephony/STUN.h"

#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingResponse = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
// A request whose first word were the newer protocol's magic cookie would be answered in
// that protocol, whose address attribute this client does not read.
constexpr std::uint32_t kMagicCookie = 0x2112A442;
// The longest the receive thread sleeps before it looks at its stop request again.
constexpr std::uint32_t kPollSliceMs = 100;

std::uint16_t BE16(const std::string& s, std::size_t i) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[i]) << 8) |
                                      static_cast<std::uint8_t>(s[i + 1]));
}
} // namespace

std::string NewSTUNTransID() {
    std::string id(kSTUNTransIDSize, '\0');
    for (;;) {
        std::size_t got = 0;
        while (got < id.size()) {
            ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("no random bytes for a STUN transaction");
            }
            got += static_cast<std::size_t>(n);
        }
        std::uint32_t first = (static_cast<std::uint32_t>(BE16(id, 0)) << 16) | BE16(id, 2);
        if (first != kMagicCookie) return id;
    }
}

std::string BuildBindingRequest(const std::string& TransID) {
    std::string r(4, '\0');
    r[1] = static_cast<char>(kBindingRequest);
    r += TransID.substr(0, kSTUNTransIDSize);
    r.resize(kSTUNHeaderSize, '\0');
    return r;
}

bool ParseBindingResponse(const std::string& Datagram, const std::string& TransID,
                          TMappedAddress& Out) {
    if (Datagram.size() < kSTUNHeaderSize || TransID.size() != kSTUNTransIDSize) return false;
    if (BE16(Datagram, 0) != kBindingResponse) return false;
    if (Datagram.compare(4, kSTUNTransIDSize, TransID) != 0) return false;
    const std::size_t n = BE16(Datagram, 2);
    if (n < 5 || kSTUNHeaderSize + n > Datagram.size()) return false;
    const std::size_t end = kSTUNHeaderSize + n;
    std::size_t at = kSTUNHeaderSize;
    while (at + 4 <= end) {
        const std::uint16_t type = BE16(Datagram, at);
        const std::size_t len = BE16(Datagram, at + 2);
        const std::size_t value = at + 4;
        if (value + len > end) return false;
        if (type == kMappedAddress && len == 8 && BE16(Datagram, value) == 1) {
            Out.Port = BE16(Datagram, value + 2);
            std::uint32_t a;
            Datagram.copy(reinterpret_cast<char*>(&a), 4, value + 4);
            Out.Address = a;
            return true;
        }
        // Values are padded to whole words; a server may put an odd-length one first.
        at = value + (len + 3) / 4 * 4;
    }
    return false;
}

TCustomSTUNClient::TCustomSTUNClient() = default;

TCustomSTUNClient::~TCustomSTUNClient() {
    TCustomSTUNClient::Close();
    // Also cancels a hand-off still waiting for the GUI thread.
    fThread.Stop();
}

void TCustomSTUNClient::Close() {
    // The receive thread sees fActive and its socket shut down; its stop request belongs to
    // whoever starts and joins it (Request and the destructor).
    fActive = false;
    TCustomUDPClient::Close();
}

void TCustomSTUNClient::Forget() {
    Close();
    fAddress = 0;
    fPort = 0;
}

bool TCustomSTUNClient::Idle() {
    std::lock_guard g(fLock);
    return !fRunning;
}

void TCustomSTUNClient::Request(const std::string& Host, std::uint16_t Port) {
    TTransaction t;
    t.Server.sin_family = AF_INET;
    t.Server.sin_addr.s_addr = ResolveHost(Host);
    t.Server.sin_port = htons(Port);
    // Nothing to ask: an unknown host is not worth a broadcast.
    if (t.Server.sin_addr.s_addr == kNoAddress || t.Server.sin_addr.s_addr == 0) return;
    t.TransID = NewSTUNTransID();
    t.First = platform::GetTickCount();
    {
        std::lock_guard g(fLock);
        if (fRunning && fActive) {
            fTransactions.push_back(std::move(t));
            return;
        }
    }
    // The previous asking is over (answered, given up or closed): its thread is ending or
    // has ended and no longer waits for the GUI thread, so it can be joined here.
    fThread.RequestStop();
    fThread.Stop();
    Open();
    // Any free port, taken now rather than at the first send, so that the port the server
    // will report is known from the start.
    Bind(0);
    {
        std::lock_guard g(fLock);
        fTransactions.clear();
        fTransactions.push_back(std::move(t));
        fRunning = true;
    }
    fActive = true;
    fThread.Start([this](std::stop_token st) { ReceiveLoop(st); });
}

void TCustomSTUNClient::ReceiveLoop(std::stop_token Stop) {
    struct TEnd {
        TCustomSTUNClient* self;
        ~TEnd() {
            std::lock_guard g(self->fLock);
            self->fRunning = false;
            self->fTransactions.clear();
        }
    } end{this};

    bool giveUp = false;
    while (!Stop.stop_requested() && fActive) {
        std::vector<std::pair<std::string, sockaddr_in>> due;
        std::uint32_t wait = kPollSliceMs;
        {
            std::lock_guard g(fLock);
            // The tick count wraps after 49.7 days; the time since a first send does not.
            const std::uint32_t now = platform::GetTickCount();
            std::erase_if(fTransactions, [&](const TTransaction& t) {
                return t.Sent == kSTUNSchedule.size() && now - t.First >= kSTUNGiveUpMs;
            });
            if (fTransactions.empty()) {
                // Every server had its chances: the asking is over and the address stays.
                fActive = false;
                giveUp = true;
                break;
            }
            for (auto& t : fTransactions) {
                const std::uint32_t since = now - t.First;
                if (t.Sent < kSTUNSchedule.size() && since >= kSTUNSchedule[t.Sent]) {
                    due.emplace_back(BuildBindingRequest(t.TransID), t.Server);
                    ++t.Sent;
                }
                const std::uint32_t next =
                    t.Sent < kSTUNSchedule.size() ? kSTUNSchedule[t.Sent] : kSTUNGiveUpMs;
                wait = std::min(wait, next > since ? next - since : 0);
            }
        }
        for (const auto& [packet, server] : due)
            SendTo(packet, server);

        const int timeout = static_cast<int>(wait);
        int ready;
        {
            TSocketHandle::Use use(fSocket);
            if (use.fd < 0) break;
            pollfd p{use.fd, POLLIN, 0};
            ready = ::poll(&p, 1, timeout);
        }
        if (ready <= 0 || Stop.stop_requested() || !fActive) continue;
        std::string datagram = Read();
        if (datagram.empty()) continue;
        const sockaddr_in from = From();
        TMappedAddress mapped;
        bool answered = false;
        {
            std::lock_guard g(fLock);
            for (const auto& t : fTransactions) {
                // Only the server asked, and only with the identifier of its request.
                if (from.sin_addr.s_addr != t.Server.sin_addr.s_addr ||
                    from.sin_port != t.Server.sin_port)
                    continue;
                if (ParseBindingResponse(datagram, t.TransID, mapped)) {
                    answered = true;
                    break;
                }
            }
        }
        if (!answered) continue;
        // The GUI thread stores the answer and closes the socket; a stop request (the
        // owner going away) cancels the wait.
        platform::GetMainThread().send(
            [this, mapped] {
                // Closed meanwhile: the answer comes too late to be used.
                if (fActive)
                    platform::RunGuarded([&] { ProcessMessage(mapped.Address, mapped.Port); });
            },
            Stop);
        break;
    }
    // A later Request joins this thread before it opens a new socket, so this one is ours.
    if (giveUp) TCustomUDPClient::Close();
}

void TCustomSTUNClient::ProcessMessage(std::uint32_t Address, std::uint16_t Port) {
    fAddress = Address;
    fPort = Port;
    DoBind();
}

void TCustomSTUNClient::DoBind() {
    fActive = false;
    Close();
}

void TSTUNClient::DoBind() {
    TCustomSTUNClient::DoBind();
    if (EOnBind) EOnBind(this);
}
