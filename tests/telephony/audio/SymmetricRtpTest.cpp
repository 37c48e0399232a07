// Which source a call's media are locked to, step by step with the clock in the test's hands:
// the peer wherever it sends from, and never a stranger, however long the peer is silent.
#include "telephony/RTP.h"
#include "telephony/SDP.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

sockaddr_in At(const char* host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

std::string Text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

const sockaddr_in kAnnounced = At("127.0.0.5", 4000);
const sockaddr_in kAnnouncedElsewhere = At("127.0.0.5", 4100);
const sockaddr_in kNat = At("127.0.0.2", 5000);
const sockaddr_in kNatRebound = At("127.0.0.2", 5002);   // the same NAT, a new mapping
const sockaddr_in kNatNeighbour = At("127.0.0.2", 5100); // someone else behind that NAT
const sockaddr_in kNatMoved = At("127.0.0.7", 8000);     // the peer's NAT after a move
const sockaddr_in kStranger = At("127.0.0.3", 6000);
const sockaddr_in kStranger2 = At("127.0.0.3", 6002);
const sockaddr_in kMoved = At("127.0.0.6", 7000);

enum class Do {
    Send,      // `packets` packets (or bundles) from `from`, `ms` apart, consecutive numbers
    Silence,   // `ms` pass
    Learn,     // the answer is in place
    Negotiate, // an offer or answer inside the call, applied as the window applies it
    Skip,      // `from`'s stream leaves out `packets` sequence numbers
};

struct Step {
    Do what;
    const sockaddr_in* from = nullptr;
    int packets = 0;
    std::uint32_t ms = 0;
    int taken = 0;                       // how many of them are taken
    const sockaddr_in* target = nullptr; // where our media go afterwards
    // Send: the stream whose SSRC and sequence the packets carry (by default from's own).
    const sockaddr_in* stream = nullptr;
    // Send: a source that sends one packet of its own stream before each of these; none
    // of them is taken.
    const sockaddr_in* between = nullptr;
    // Send: before each packet, single packets from 8 ports of one host and from 15 more
    // hosts, each from a port of its own; none of them is taken.
    bool flood = false;
    // Send: each packet is a bundle of `bundle` packets, each `gap` ms after the one before
    // (`between` and `flood` come before the first); `taken` counts them all.
    int bundle = 1;
    std::uint32_t gap = 0;
    // Send: all along, from the step's start (or where the last such flood stopped), a
    // stream of one SSRC from this source at `floodPerMs` packets every millisecond; none
    // of them is taken.
    const sockaddr_in* flooder = nullptr;
    int floodPerMs = 0;
    // Negotiate: the description (no address: c=0.0.0.0).
    const sockaddr_in* announced = nullptr;
    bool portZero = false;
    TDirection direction = TDirection::SendRecv;
};

Step Send(const sockaddr_in& from, int packets, std::uint32_t ms, int taken,
          const sockaddr_in& target) {
    return {Do::Send, &from, packets, ms, taken, &target};
}
// The locked stream, sent from another source.
Step SendStream(const sockaddr_in& stream, const sockaddr_in& from, int packets, std::uint32_t ms,
                int taken, const sockaddr_in& target) {
    Step s = Send(from, packets, ms, taken, target);
    s.stream = &stream;
    return s;
}
Step Between(Step s, const sockaddr_in& other) {
    s.between = &other;
    return s;
}
Step Flooded(Step s) {
    s.flood = true;
    return s;
}
Step Bundled(Step s, int bundle, std::uint32_t gap) {
    s.bundle = bundle;
    s.gap = gap;
    return s;
}
Step Paired(Step s, std::uint32_t gap) {
    return Bundled(s, 2, gap);
}
Step Beside(Step s, const sockaddr_in& flooder, int perMs) {
    s.flooder = &flooder;
    s.floodPerMs = perMs;
    return s;
}
Step Quiet(std::uint32_t ms) {
    return {Do::Silence, nullptr, 0, ms, 0, nullptr};
}
Step Skip(const sockaddr_in& stream, int numbers) {
    return {Do::Skip, &stream, numbers, 0, 0, nullptr};
}
Step Learn(const sockaddr_in& target) {
    return {Do::Learn, nullptr, 0, 0, 0, &target};
}
// The peer's description names `announced` (null: 0.0.0.0) in `direction`.
Step Offer(const sockaddr_in* announced, TDirection direction, const sockaddr_in& target) {
    Step s{Do::Negotiate, nullptr, 0, 0, 0, &target};
    s.announced = announced;
    s.direction = direction;
    return s;
}
Step Removed(const sockaddr_in& target) {
    Step s = Offer(&kAnnounced, TDirection::SendRecv, target);
    s.portZero = true;
    return s;
}

constexpr auto kSendRecv = TDirection::SendRecv;
constexpr auto kSendOnly = TDirection::SendOnly;
constexpr auto kRecvOnly = TDirection::RecvOnly;
constexpr auto kInactive = TDirection::Inactive;

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Every source sends with its own SSRC and sequence, as a real one does.
struct Source {
    std::uint32_t ssrc;
    std::uint16_t seq;
};

// Applies a description as the window does: a new address and port when it names them, and
// whether the peer sends.
void Apply(TPeerFilter& filter, const Step& s, std::uint32_t now) {
    TAudioMedia media;
    media.Address = s.announced ? Text(*s.announced).substr(0, Text(*s.announced).find(':'))
                                : std::string("0.0.0.0");
    media.Port = s.portZero ? 0 : (s.announced ? ntohs(s.announced->sin_port) : 4000);
    media.Direction = s.direction;
    if (media.Reachable()) filter.Announce(*s.announced, now);
    filter.SetPeerSends(media.Sends());
}

TEST(PeerLock, TheRuleStepByStep) {
    // A NAT peer whose packets come two at a time, `gap` ms apart, every 40 ms (as a GSM
    // path that sends two 20 ms blocks at once, or a bursty radio link, delivers them) while
    // strangers flood single packets in between.
    auto pairsFromTheStart = [](std::uint32_t gap) {
        return std::vector<Step>{Learn(kAnnounced),
                                 Flooded(Paired(Send(kNat, 3, 40, 0, kAnnounced), gap)),
                                 Flooded(Paired(Send(kNat, 1, 40, 2, kNat), gap)),
                                 Flooded(Paired(Send(kNat, 10, 40, 20, kNat), gap))};
    };
    // The same NAT peer while a stranger floods one stream of its own from the answer on,
    // unpaced, as a plain RTP flooding tool sends it.
    auto pairsBesideAFlood = [](int perMs) {
        return std::vector<Step>{
            Learn(kAnnounced),
            Beside(Paired(Send(kNat, 3, 40, 0, kAnnounced), 5), kStranger, perMs),
            Beside(Paired(Send(kNat, 1, 40, 2, kNat), 5), kStranger, perMs),
            Beside(Paired(Send(kNat, 10, 40, 20, kNat), 5), kStranger, perMs)};
    };
    const Case cases[] = {
        {"nothing is learnt while an incoming call rings",
         {Send(kAnnounced, 3, 20, 0, kAnnounced), Send(kNat, 6, 20, 0, kAnnounced),
          Learn(kAnnounced), Send(kAnnounced, 2, 20, 2, kAnnounced)}},
        {"a stranger after 1 s and after 10 s of the peer's silence is never taken",
         {Learn(kAnnounced), Send(kAnnounced, 5, 20, 5, kAnnounced), Quiet(1000),
          Send(kStranger, 8, 20, 0, kAnnounced), Quiet(10000),
          Send(kStranger, 50, 20, 0, kAnnounced), Send(kAnnounced, 1, 20, 1, kAnnounced)}},
        {"a peer behind a NAT is locked at the start while a stranger interleaves",
         {Learn(kAnnounced), Send(kNat, 1, 20, 0, kAnnounced), Send(kStranger, 1, 5, 0, kAnnounced),
          Send(kNat, 1, 15, 0, kAnnounced), Send(kStranger2, 1, 5, 0, kAnnounced),
          Send(kStranger, 1, 5, 0, kAnnounced), Send(kNat, 1, 10, 0, kAnnounced),
          Send(kStranger2, 1, 5, 0, kAnnounced), Send(kNat, 1, 15, 1, kNat),
          Send(kStranger, 8, 20, 0, kNat), Quiet(10000), Send(kStranger, 8, 20, 0, kNat),
          Send(kNat, 1, 20, 1, kNat)}},
        {"a NAT peer is locked within its 4 packets while 8 ports of one host and 15 more hosts "
         "send single packets",
         {Learn(kAnnounced), Flooded(Send(kNat, 3, 20, 0, kAnnounced)),
          Flooded(Send(kNat, 1, 20, 1, kNat)), Flooded(Send(kNat, 10, 20, 10, kNat))}},
        {"packets 9 ms apart lock at the 7th (54 ms)",
         {Learn(kAnnounced), Send(kStranger, 6, 9, 0, kAnnounced),
          Send(kStranger, 1, 9, 1, kStranger)}},
        {"packets 1 ms apart are never locked",
         {Learn(kAnnounced), Send(kStranger, 2000, 1, 0, kAnnounced)}},
        {"a NAT peer's pairs are locked beside a one-SSRC flood of 1 packet per ms, the flood "
         "never",
         pairsBesideAFlood(1)},
        {"a NAT peer's pairs are locked beside a one-SSRC flood of 10 packets per ms, the flood "
         "never",
         pairsBesideAFlood(10)},
        {"triplets every 60 ms from a NAT peer lock at its 4th triplet beside a flood",
         {Learn(kAnnounced), Beside(Bundled(Send(kNat, 3, 60, 0, kAnnounced), 3, 1), kStranger, 10),
          Beside(Bundled(Send(kNat, 1, 60, 3, kNat), 3, 1), kStranger, 10),
          Beside(Bundled(Send(kNat, 10, 60, 30, kNat), 3, 1), kStranger, 10)}},
        {"bundles of four every 80 ms from a NAT peer lock at its 4th bundle beside a flood",
         {Learn(kAnnounced), Beside(Bundled(Send(kNat, 3, 80, 0, kAnnounced), 4, 0), kStranger, 1),
          Beside(Bundled(Send(kNat, 1, 80, 4, kNat), 4, 0), kStranger, 1),
          Beside(Bundled(Send(kNat, 10, 80, 40, kNat), 4, 0), kStranger, 1)}},
        {"a steady 200 packets per second locks at its 7th packet (30 ms) beside a flood",
         {Learn(kAnnounced), Beside(Send(kNat, 6, 5, 0, kAnnounced), kStranger, 10),
          Beside(Send(kNat, 1, 5, 1, kNat), kStranger, 10),
          Beside(Send(kNat, 100, 5, 100, kNat), kStranger, 10)}},
        {"a 10-packet burst after a stall goes on with a NAT peer's run beside a flood",
         {Learn(kAnnounced), Beside(Send(kNat, 2, 20, 0, kAnnounced), kStranger, 10),
          Beside(Bundled(Send(kNat, 1, 200, 0, kAnnounced), 10, 0), kStranger, 10),
          Beside(Send(kNat, 1, 20, 1, kNat), kStranger, 10),
          Beside(Send(kNat, 10, 20, 10, kNat), kStranger, 10)}},
        {"pairs 0 ms apart every 40 ms from a NAT peer lock at its 4th pair", pairsFromTheStart(0)},
        {"pairs 1 ms apart every 40 ms from a NAT peer lock at its 4th pair", pairsFromTheStart(1)},
        {"pairs 5 ms apart every 40 ms from a NAT peer lock at its 4th pair", pairsFromTheStart(5)},
        {"pairs 9 ms apart every 40 ms from a NAT peer lock at its 4th pair", pairsFromTheStart(9)},
        {"a stranger's bursts of two lock no sooner than 30 ms of spaced packets",
         {Learn(kAnnounced), Paired(Send(kStranger, 3, 10, 0, kAnnounced), 9),
          Paired(Send(kStranger, 1, 10, 2, kStranger), 9)}},
        {"the announced host from another port is locked at once, and then holds",
         {Learn(kAnnounced), Send(kAnnouncedElsewhere, 1, 20, 1, kAnnouncedElsewhere),
          Send(kNat, 8, 20, 0, kAnnouncedElsewhere),
          Send(kAnnouncedElsewhere, 1, 20, 1, kAnnouncedElsewhere)}},
        {"the announced address and port take over a stranger's early lock",
         {Learn(kAnnounced), Send(kStranger, 4, 20, 1, kStranger),
          Send(kAnnounced, 1, 20, 1, kAnnounced), Send(kStranger, 8, 20, 0, kAnnounced)}},
        {"the announced address and port take over from the announced host's other port",
         {Learn(kAnnounced), Send(kAnnouncedElsewhere, 2, 20, 2, kAnnouncedElsewhere),
          Send(kAnnounced, 1, 20, 1, kAnnounced), Send(kAnnouncedElsewhere, 1, 20, 0, kAnnounced)}},

        // Negotiations that keep the peer's address and port keep the lock.
        {"a stranger's run during an inactive hold is never played, locked or sent to",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Offer(&kAnnounced, kInactive, kNat),
          Send(kStranger, 50, 20, 0, kNat), Send(kNat, 2, 20, 0, kNat),
          Offer(&kAnnounced, kSendRecv, kNat), Send(kStranger, 8, 20, 0, kNat),
          Send(kNat, 1, 20, 1, kNat)}},
        {"a stranger's run during the peer's recvonly offer is never played, locked or sent to",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Offer(&kAnnounced, kRecvOnly, kNat),
          Send(kStranger, 50, 20, 0, kNat), Offer(&kAnnounced, kSendRecv, kNat),
          Send(kStranger, 8, 20, 0, kNat), Send(kNat, 1, 20, 1, kNat)}},
        {"a stranger's run after a port-0 hold is never played, locked or sent to",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Removed(kNat),
          Send(kStranger, 50, 20, 0, kNat), Send(kNat, 2, 20, 0, kNat),
          Offer(&kAnnounced, kSendRecv, kNat), Send(kStranger, 8, 20, 0, kNat),
          Send(kNat, 1, 20, 1, kNat)}},
        {"the music of a c=0.0.0.0 hold plays from the lock, and the resume keeps it",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Offer(nullptr, kSendOnly, kNat),
          Send(kNat, 20, 20, 20, kNat), Send(kStranger, 8, 20, 0, kNat),
          Offer(&kAnnounced, kSendRecv, kNat), Send(kStranger, 8, 20, 0, kNat),
          Send(kNat, 1, 20, 1, kNat)}},
        {"a refresh with the same description while a NAT peer pauses keeps its lock",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Offer(&kAnnounced, kSendRecv, kNat),
          Send(kStranger, 4, 12, 0, kNat), Send(kNat, 1, 12, 1, kNat),
          Send(kStranger, 8, 20, 0, kNat)}},

        // The locked stream is followed, no other.
        {"the locked stream from a new port after 2 minutes is taken after its run, a "
         "neighbour on the same address never",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Quiet(120000),
          Send(kNatNeighbour, 8, 20, 0, kNat),
          Between(SendStream(kNat, kNatRebound, 3, 20, 0, kNat), kNatNeighbour),
          Between(SendStream(kNat, kNatRebound, 1, 20, 1, kNatRebound), kNatNeighbour),
          Send(kNatNeighbour, 50, 20, 0, kNatRebound), Send(kNat, 2, 20, 0, kNatRebound)}},
        {"the locked stream's pairs from a new port after 2 minutes are followed, a neighbour "
         "on the same address never",
         {Learn(kAnnounced), Paired(Send(kNat, 4, 40, 2, kNat), 5), Quiet(120000),
          Between(Paired(SendStream(kNat, kNatRebound, 3, 40, 0, kNat), 5), kNatNeighbour),
          Between(Paired(SendStream(kNat, kNatRebound, 1, 40, 2, kNatRebound), 5), kNatNeighbour),
          Send(kNatNeighbour, 50, 20, 0, kNatRebound), Send(kNat, 2, 20, 0, kNatRebound)}},
        {"the locked SSRC far from its sequence is no continuation of the stream",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Skip(kNat, 3000),
          SendStream(kNat, kNatRebound, 8, 20, 0, kNat)}},

        // Moves.
        {"a moved NAT peer is locked beside a one-SSRC flood of 10 packets per ms, the flood "
         "never",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Offer(&kMoved, kSendRecv, kMoved),
          Beside(Send(kNatMoved, 3, 20, 0, kMoved), kStranger, 10),
          Beside(Send(kNatMoved, 1, 20, 1, kNatMoved), kStranger, 10),
          Beside(Send(kNatMoved, 10, 20, 10, kNatMoved), kStranger, 10)}},
        {"a moved NAT peer is taken from its new host past the old source's packets in flight",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Offer(&kMoved, kSendRecv, kMoved),
          Send(kNat, 3, 20, 3, kMoved), Send(kNatMoved, 3, 20, 0, kMoved),
          Send(kNatMoved, 1, 20, 1, kNatMoved), Send(kNat, 4, 20, 0, kNatMoved)}},
        {"after a move the new announced address and port lock at their first packet",
         {Learn(kAnnounced), Send(kAnnounced, 1, 20, 1, kAnnounced),
          Offer(&kMoved, kSendRecv, kMoved), Send(kStranger, 3, 20, 0, kMoved),
          Send(kAnnounced, 1, 20, 1, kMoved), Send(kMoved, 1, 20, 1, kMoved),
          Send(kAnnounced, 4, 20, 0, kMoved)}},
        {"the old source locks again only when nothing else is taken 2 s after the move",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Offer(&kMoved, kSendRecv, kMoved),
          Send(kNat, 99, 20, 99, kMoved), Send(kNat, 1, 20, 1, kNat),
          Send(kStranger, 8, 20, 0, kNat)}},
        {"pairs from where the peer was before a move lock again 2 s after it, not before",
         {Learn(kAnnounced), Paired(Send(kNat, 4, 40, 2, kNat), 1),
          Offer(&kMoved, kSendRecv, kMoved), Paired(Send(kNat, 49, 40, 98, kMoved), 1),
          Paired(Send(kNat, 1, 40, 2, kNat), 1), Send(kStranger, 8, 20, 0, kNat)}},
        {"a move before the answer learns nothing yet",
         {Offer(&kMoved, kSendRecv, kMoved), Send(kMoved, 2, 20, 0, kMoved), Learn(kMoved),
          Send(kMoved, 1, 20, 1, kMoved)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TPeerFilter filter;
        filter.Reset(kAnnounced);
        std::uint32_t now = 0xFFFFFF00u; // the tick count wraps during the case
        // A deque keeps each source where it is while others are added.
        std::deque<std::pair<const sockaddr_in*, Source>> sources;
        auto source = [&](const sockaddr_in* from) -> Source& {
            for (auto& [who, s] : sources)
                if (who == from) return s;
            auto n = static_cast<std::uint32_t>(sources.size());
            return sources
                .emplace_back(from,
                              Source{0x1000u + n, static_cast<std::uint16_t>(65530 - 1000 * n)})
                .second;
        };
        std::uint16_t floodPort = 20000;
        std::uint32_t floodSSRC = 0x9000;
        std::uint32_t floodedUntil = now; // the one-SSRC flood has been sent up to here
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            switch (s.what) {
            case Do::Send: {
                Source& src = source(s.stream ? s.stream : s.from);
                int taken = 0, others = 0;
                if (static_cast<std::int32_t>(now - floodedUntil) > 0) floodedUntil = now;
                auto floodUntil = [&](std::uint32_t t) {
                    if (!s.flooder) return;
                    Source& f = source(s.flooder);
                    while (static_cast<std::int32_t>(t - floodedUntil) > 0) {
                        ++floodedUntil;
                        for (int k = 0; k < s.floodPerMs; ++k)
                            others += filter.Accept(*s.flooder, f.ssrc, f.seq++, floodedUntil);
                    }
                };
                for (int p = 0; p < s.packets; ++p) {
                    now += s.ms;
                    floodUntil(now);
                    if (s.between) {
                        Source& b = source(s.between);
                        others += filter.Accept(*s.between, b.ssrc, b.seq++, now);
                    }
                    if (s.flood) {
                        for (int port = 0; port < 8; ++port)
                            others +=
                                filter.Accept(At("127.0.0.3", floodPort++), floodSSRC++, 1, now);
                        for (int host = 1; host <= 15; ++host) {
                            std::string a = "127.0.1." + std::to_string(host);
                            others +=
                                filter.Accept(At(a.c_str(), floodPort++), floodSSRC++, 1, now);
                        }
                    }
                    for (int b = 0; b < s.bundle; ++b) {
                        const auto at = now + static_cast<std::uint32_t>(b) * s.gap;
                        floodUntil(at);
                        taken += filter.Accept(*s.from, src.ssrc, src.seq++, at);
                    }
                }
                EXPECT_EQ(taken, s.taken) << "from " << Text(*s.from);
                EXPECT_EQ(others, 0) << "taken from others";
                break;
            }
            case Do::Silence:
                now += s.ms;
                break;
            case Do::Learn:
                filter.Learn();
                break;
            case Do::Negotiate:
                Apply(filter, s, now);
                break;
            case Do::Skip:
                source(s.from).seq += static_cast<std::uint16_t>(s.packets);
                break;
            }
            if (s.target) {
                EXPECT_EQ(Text(filter.Target()), Text(*s.target));
            }
        }
    }
}

// A source's run is broken by its own gaps and by another SSRC, also when they come close
// behind; a packet that merely comes too soon after the last one counted is passed over. No
// one else's packets break it.
TEST(PeerLock, ARunIsBrokenOnlyByItsOwnSource) {
    struct Packet {
        std::uint32_t ssrc;
        std::uint16_t seq;
        std::uint32_t ms; // after the packet before it
    };
    struct Row {
        const char* what;
        std::vector<Packet> packets;
        int locksAt; // the packet (from 1) from which on the source is locked; 0: never
    };
    // n packets of one stream, each ms after the one before.
    auto steady = [](int n, std::uint32_t ms) {
        std::vector<Packet> out;
        for (int i = 0; i < n; ++i)
            out.push_back({1, static_cast<std::uint16_t>(10 + i), ms});
        return out;
    };
    const Row rows[] = {
        {"four in a row", {{1, 10, 20}, {1, 11, 20}, {1, 12, 20}, {1, 13, 20}}, 4},
        {"a sequence gap", {{1, 10, 20}, {1, 11, 20}, {1, 13, 20}, {1, 14, 20}}, 0},
        {"the gap is where a new run starts",
         {{1, 10, 20}, {1, 12, 20}, {1, 13, 20}, {1, 14, 20}, {1, 15, 20}},
         5},
        {"another SSRC", {{1, 10, 20}, {1, 11, 20}, {2, 12, 20}, {2, 13, 20}}, 0},
        {"too close together", {{1, 10, 20}, {1, 11, 20}, {1, 12, 9}, {1, 13, 20}, {1, 14, 20}}, 5},
        {"every other one too close",
         {{1, 10, 20}, {1, 11, 0}, {1, 12, 20}, {1, 13, 0}, {1, 14, 20}, {1, 15, 0}, {1, 16, 20}},
         7},
        {"a sequence gap too close",
         {{1, 10, 20}, {1, 11, 20}, {1, 13, 5}, {1, 14, 20}, {1, 15, 20}, {1, 16, 20}},
         6},
        {"a repeated number too close",
         {{1, 10, 20}, {1, 11, 20}, {1, 11, 1}, {1, 12, 20}, {1, 13, 20}, {1, 14, 20}},
         6},
        {"another SSRC too close",
         {{1, 10, 20}, {1, 11, 20}, {2, 12, 5}, {2, 13, 20}, {2, 14, 20}, {2, 15, 20}},
         6},
        {"exactly 10 ms apart", {{1, 10, 10}, {1, 11, 10}, {1, 12, 10}, {1, 13, 10}}, 4},
        // Counted at 0, 12, 24 and 36 ms, with 13 packets in the run: within 4 + 3 per 10 ms.
        {"one every 3 ms", steady(20, 3), 13},
        // Nine in the first 16 ms are one too many; the run starts anew each time.
        {"one every 2 ms", steady(100, 2), 0},
        {"across the sequence wrap", {{1, 65534, 20}, {1, 65535, 20}, {1, 0, 20}, {1, 1, 20}}, 4},
    };
    for (const auto& r : rows) {
        TPeerFilter filter;
        filter.Reset(kAnnounced);
        filter.Learn();
        std::uint32_t now = 1000;
        std::uint16_t strangerSeq = 0;
        for (std::size_t i = 0; i < r.packets.size(); ++i) {
            const auto& p = r.packets[i];
            const bool locked = r.locksAt > 0 && static_cast<int>(i) + 1 >= r.locksAt;
            now += p.ms;
            EXPECT_EQ(filter.Accept(kNat, p.ssrc, p.seq, now), locked)
                << r.what << ", packet " << i + 1;
            sockaddr_in source{};
            EXPECT_EQ(filter.Locked(source), locked) << r.what << ", packet " << i + 1;
            // Strangers from several ports send in between.
            for (const auto* s : {&kStranger, &kStranger2})
                EXPECT_FALSE(filter.Accept(*s, 9, strangerSeq++, now)) << r.what;
        }
    }
}

// Bounded memory: at most a few hosts are tracked, and a source that keeps its run going is
// not the one forgotten when many other hosts send now and then.
TEST(PeerLock, ManySourcesForgetEachOtherBeforeARunningOne) {
    TPeerFilter filter;
    filter.Reset(kAnnounced);
    filter.Learn();
    std::uint32_t now = 1000;
    std::uint16_t seq = 100;
    int host = 0;
    for (int p = 0; p < 4; ++p) {
        now += 20;
        bool taken = filter.Accept(kNat, 7, seq++, now);
        EXPECT_EQ(taken, p == 3);
        if (p == 0) continue;
        // Between the peer's packets, more one-off sources than are tracked.
        for (std::size_t i = 0; i < 2 * TPeerFilter::kTracked; ++i) {
            ++host;
            std::string a =
                "127.0." + std::to_string(10 + host / 250) + "." + std::to_string(1 + host % 250);
            EXPECT_FALSE(filter.Accept(At(a.c_str(), 20000), 9, 1, now));
        }
    }
}

} // namespace
