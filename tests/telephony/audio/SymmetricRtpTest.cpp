// Which source a call's media are locked to, step by step with the clock in the test's hands:
// the peer wherever it sends from, and never a stranger, however long the peer is silent.
#include "telephony/RTP.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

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
const sockaddr_in kStranger = At("127.0.0.3", 6000);
const sockaddr_in kStranger2 = At("127.0.0.3", 6002);
const sockaddr_in kMoved = At("127.0.0.6", 7000);

enum class Do {
    Send,     // `packets` packets from `from`, `ms` apart, consecutive sequence numbers
    Silence,  // `ms` pass
    Learn,    // the answer is in place, or a negotiation that keeps the address
    Announce, // a negotiation that moves the peer to kMoved
};

struct Step {
    Do what;
    const sockaddr_in* from = nullptr;
    int packets = 0;
    std::uint32_t ms = 0;
    int taken = 0;                       // how many of them are taken
    const sockaddr_in* target = nullptr; // where our media go afterwards
};

Step Send(const sockaddr_in& from, int packets, std::uint32_t ms, int taken,
          const sockaddr_in& target) {
    return {Do::Send, &from, packets, ms, taken, &target};
}
Step Quiet(std::uint32_t ms) {
    return {Do::Silence, nullptr, 0, ms, 0, nullptr};
}
Step Learn(const sockaddr_in& target) {
    return {Do::Learn, nullptr, 0, 0, 0, &target};
}
Step Move(const sockaddr_in& target) {
    return {Do::Announce, nullptr, 0, 0, 0, &target};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Every source sends with its own SSRC and sequence, as a real one does.
struct Source {
    std::uint32_t ssrc;
    std::uint16_t seq;
};

TEST(PeerLock, TheRuleStepByStep) {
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
        {"a run counts only packets at least 10 ms apart",
         {Learn(kAnnounced), Send(kStranger, 200, 9, 0, kAnnounced),
          Send(kStranger, 4, 10, 2, kStranger)}},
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
        {"a new lock only after a new negotiation",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Quiet(5000),
          Send(kStranger, 8, 20, 0, kNat), Learn(kNat), Send(kStranger, 4, 20, 1, kStranger),
          Send(kNat, 4, 20, 0, kStranger)}},
        {"after a new negotiation the source locked before keeps the lock if it sends first",
         {Learn(kAnnounced), Send(kNat, 4, 20, 1, kNat), Learn(kNat),
          Send(kStranger, 3, 20, 0, kNat), Send(kNat, 1, 20, 1, kNat),
          Send(kStranger, 8, 20, 0, kNat)}},
        {"a negotiation that moves the peer sends there until a source is locked",
         {Learn(kAnnounced), Send(kAnnounced, 1, 20, 1, kAnnounced), Move(kMoved),
          Send(kStranger, 3, 20, 0, kMoved), Send(kMoved, 1, 20, 1, kMoved),
          Send(kAnnounced, 4, 20, 0, kMoved)}},
        {"the old source sending first after a move keeps the lock",
         {Learn(kAnnounced), Send(kAnnounced, 1, 20, 1, kAnnounced), Move(kMoved),
          Send(kAnnounced, 1, 20, 1, kAnnounced), Send(kMoved, 1, 20, 1, kMoved)}},
        {"a move before the answer learns nothing yet",
         {Move(kMoved), Send(kMoved, 2, 20, 0, kMoved), Learn(kMoved),
          Send(kMoved, 1, 20, 1, kMoved)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TPeerFilter filter;
        filter.Reset(kAnnounced);
        std::uint32_t now = 0xFFFFFF00u; // the tick count wraps during the case
        std::vector<std::pair<const sockaddr_in*, Source>> sources;
        auto source = [&](const sockaddr_in* from) -> Source& {
            for (auto& [who, s] : sources)
                if (who == from) return s;
            auto n = static_cast<std::uint32_t>(sources.size());
            return sources
                .emplace_back(from,
                              Source{0x1000u + n, static_cast<std::uint16_t>(65530 - 1000 * n)})
                .second;
        };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            switch (s.what) {
            case Do::Send: {
                Source& src = source(s.from);
                int taken = 0;
                for (int p = 0; p < s.packets; ++p) {
                    now += s.ms;
                    taken += filter.Accept(*s.from, src.ssrc, src.seq++, now);
                }
                EXPECT_EQ(taken, s.taken) << "from " << Text(*s.from);
                break;
            }
            case Do::Silence:
                now += s.ms;
                break;
            case Do::Learn:
                filter.Learn();
                break;
            case Do::Announce:
                filter.Announce(kMoved);
                break;
            }
            if (s.target) {
                EXPECT_EQ(Text(filter.Target()), Text(*s.target));
            }
        }
    }
}

// A source's run is broken by its own gaps, by another SSRC and by packets too close
// together, never by anyone else's packets.
TEST(PeerLock, ARunIsBrokenOnlyByItsOwnSource) {
    struct Packet {
        std::uint32_t ssrc;
        std::uint16_t seq;
        std::uint32_t ms; // after the packet before it
    };
    struct Row {
        const char* what;
        std::vector<Packet> packets;
        bool locked; // at the last packet
    };
    const Row rows[] = {
        {"four in a row", {{1, 10, 20}, {1, 11, 20}, {1, 12, 20}, {1, 13, 20}}, true},
        {"a sequence gap", {{1, 10, 20}, {1, 11, 20}, {1, 13, 20}, {1, 14, 20}}, false},
        {"the gap is where a new run starts",
         {{1, 10, 20}, {1, 12, 20}, {1, 13, 20}, {1, 14, 20}, {1, 15, 20}},
         true},
        {"another SSRC", {{1, 10, 20}, {1, 11, 20}, {2, 12, 20}, {2, 13, 20}}, false},
        {"too close together", {{1, 10, 20}, {1, 11, 20}, {1, 12, 9}, {1, 13, 20}}, false},
        {"exactly 10 ms apart", {{1, 10, 10}, {1, 11, 10}, {1, 12, 10}, {1, 13, 10}}, true},
        {"across the sequence wrap",
         {{1, 65534, 20}, {1, 65535, 20}, {1, 0, 20}, {1, 1, 20}},
         true},
    };
    for (const auto& r : rows) {
        TPeerFilter filter;
        filter.Reset(kAnnounced);
        filter.Learn();
        std::uint32_t now = 1000;
        std::uint16_t strangerSeq = 0;
        bool taken = false;
        for (const auto& p : r.packets) {
            now += p.ms;
            taken = filter.Accept(kNat, p.ssrc, p.seq, now);
            // Strangers from several ports send in between.
            for (const auto* s : {&kStranger, &kStranger2})
                EXPECT_FALSE(filter.Accept(*s, 9, strangerSeq++, now)) << r.what;
        }
        EXPECT_EQ(taken, r.locked) << r.what;
        sockaddr_in locked{};
        EXPECT_EQ(filter.Locked(locked), r.locked) << r.what;
    }
}

// Bounded memory: at most a few sources are tracked, and a source that keeps its run going
// is not the one forgotten when many others send now and then.
TEST(PeerLock, ManySourcesForgetEachOtherBeforeARunningOne) {
    TPeerFilter filter;
    filter.Reset(kAnnounced);
    filter.Learn();
    std::uint32_t now = 1000;
    std::uint16_t seq = 100;
    std::uint16_t port = 20000;
    for (int p = 0; p < 4; ++p) {
        now += 20;
        bool taken = filter.Accept(kNat, 7, seq++, now);
        EXPECT_EQ(taken, p == 3);
        if (p == 0) continue;
        // Between the peer's packets, more one-off sources than are tracked.
        for (std::size_t i = 0; i < 2 * TPeerFilter::kTracked; ++i)
            EXPECT_FALSE(filter.Accept(At("127.0.0.3", port++), 9, 1, now));
    }
}

} // namespace
