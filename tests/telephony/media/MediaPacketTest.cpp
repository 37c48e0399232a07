// The bytes on the wire, without sockets: RTP packets and their acceptance, the compound
// report, the NTP time, STUN requests and answers.
#include "MediaTestUtil.h"

#include "telephony/RTCP.h"
#include "telephony/STUN.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using mediatest::Hex;
using mediatest::HexFixture;

namespace {
const std::uint32_t kSSRC = 0x11223344;

// Builds a 12-byte header with payload type 3, sequence 7 and timestamp 1000, then overwrites byte
// 0 (version, padding, extension and CSRC count bits) and byte 1 (marker bit and payload type).
// This lets each case set one header flag at a time.
std::string Header(std::uint8_t b0, std::uint8_t b1) {
    std::string h = BuildRTPPacket(3, 7, 1000, kSSRC, "");
    h[0] = static_cast<char>(b0);
    h[1] = static_cast<char>(b1);
    return h;
}
} // namespace

TEST(RTPPacket, MatchesFixture) {
    EXPECT_EQ(Hex(BuildRTPPacket(3, 0x1234, 0x01020304, kSSRC, "\xde\xad\xbe\xef")),
              Hex(HexFixture("rtp/packet-gsm.hex")));
}

// In the cases, 0x80 is version 2 with no flags, 0x82 announces two CSRCs (8 bytes) and 0x8F
// announces fifteen (60 bytes), which runs past a 15-byte datagram. With 0x90 the extension
// header's word count of 1 covers the 4 bytes "xxxx", while a count of 9 asks for 36 bytes. With
// 0xA0 the last byte gives how many bytes are padding, itself included: 3 strips "\x00\x00\x03", 0
// is rejected, and 16 is more than the datagram holds.
TEST(RTPPacket, Acceptance) {
    const std::string audio = "\x01\x02\x03";
    struct Case {
        const char* what;
        std::string datagram;
        std::uint8_t expectType;
        bool accepted;
        std::string payload;
    } cases[] = {
        {"plain GSM", Header(0x80, 3) + audio, 3, true, audio},
        {"marker bit set", Header(0x80, 0x83) + audio, 3, true, audio},
        {"A-law with marker", Header(0x80, 0x88) + audio, 8, true, audio},
        {"other payload type", Header(0x80, 8) + audio, 3, false, ""},
        {"header only", Header(0x80, 3), 3, false, ""},
        {"shorter than a header", Header(0x80, 3).substr(0, 11), 3, false, ""},
        {"empty", "", 3, false, ""},
        {"version 1", Header(0x40, 3) + audio, 3, false, ""},
        {"version 3", Header(0xC0, 3) + audio, 3, false, ""},
        // Contributing sources are header, not audio.
        {"two CSRCs", Header(0x82, 3) + std::string(8, 'c') + audio, 3, true, audio},
        {"CSRCs and nothing else", Header(0x82, 3) + std::string(8, 'c'), 3, false, ""},
        {"CSRC count past the end", Header(0x8F, 3) + audio, 3, false, ""},
        {"extension", Header(0x90, 3) + std::string("\xbe\xde\x00\x01", 4) + "xxxx" + audio, 3,
         true, audio},
        {"extension past the end", Header(0x90, 3) + std::string("\xbe\xde\x00\x09", 4) + audio, 3,
         false, ""},
        {"padding", Header(0xA0, 3) + audio + std::string("\x00\x00\x03", 3), 3, true, audio},
        {"padding of zero", Header(0xA0, 3) + audio + std::string("\x00", 1), 3, false, ""},
        {"padding eats everything", Header(0xA0, 3) + std::string("\x00\x00\x00\x10", 4), 3, false,
         ""},
    };
    for (const auto& c : cases) {
        TRTPPacketView v;
        // The second argument is the only payload type accepted, so 0x88 passes with 8 but byte 1
        // set to 8 fails with 3. The marker bit is masked off before the comparison.
        ASSERT_EQ(ParseRTPPacket(c.datagram, c.expectType, v), c.accepted) << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(v.Payload, c.payload) << c.what;
        // The expected SSRC view lists the bytes of 0x11223344 as 44 33 22 11, while the sequence
        // view shows 7 as 00 07.
        EXPECT_EQ(Hex(v.SSRCBytes), "44 33 22 11") << c.what;
        EXPECT_EQ(Hex(v.SequenceBytes), "00 07") << c.what;
    }
}

// Only the seconds value is checked against fixed constants; the fraction is the milliseconds
// scaled to 2^32, so 600 ms gives about 0.6 of 2^32 and 999 ms stays below 2^32.
TEST(RTCPReport, NTPTime) {
    struct Case {
        platform::DateTimeParts at;
        std::uint32_t seconds, fraction;
    } cases[] = {
        // The whole second is not rounded up by the milliseconds.
        {{2026, 12, 14, 12, 0, 0, 600}, 0xEECA58C0u, 2576980377u},
        {{2026, 12, 14, 12, 0, 0, 0}, 0xEECA58C0u, 0u},
        // 2^32 - 1 scale: 999 ms stays below a whole second.
        {{2026, 12, 14, 12, 0, 0, 999}, 0xEECA58C0u, 4290672328u},
        {{2026, 12, 14, 12, 0, 0, 1}, 0xEECA58C0u, 4294967u},
        {{1900, 1, 1, 0, 0, 1, 0}, 1u, 0u},
        {{1970, 1, 1, 0, 0, 0, 0}, 2208988800u, 0u},
    };
    for (const auto& c : cases) {
        TNTPTime t = NTPTimeOf(platform::EncodeDateTime(c.at));
        EXPECT_EQ(t.Seconds, c.seconds) << c.at.year << " " << c.at.millisecond;
        EXPECT_EQ(t.Fraction, c.fraction) << c.at.year << " " << c.at.millisecond;
    }
}

// The SDES chunk is 4 header bytes, the 4-byte SSRC, the item type and length, the name, and then
// at least one zero, padded to a multiple of 4. For "abc@hq" that is 8+2+6+1 = 17, padded to 20
// bytes. The length field holds the word count minus one, 5-1 = 4, and the report is 84+20 = 104
// bytes. "ab@c" needs 15 bytes, padded to 16, which gives 3 words and 100 bytes.
TEST(RTCPReport, SizesFollowTheCName) {
    struct Case {
        std::string cname;
        std::size_t size;
        std::uint16_t sdesWords;
    } cases[] = {
        {"abc@hq", 104, 4},
        {"a@b", 100, 3},
        {"ab@c", 100, 3},
        {"abcd@ef", 104, 4},
        {"101010@workstation-long-name", 124, 9},
    };
    for (const auto& c : cases) {
        std::string r = BuildRTCPReport(kSSRC, c.cname);
        ASSERT_EQ(r.size(), c.size) << c.cname;
        // Bytes 86 and 87 hold the SDES length in big-endian order; the name starts at 94, after
        // the chunk's SSRC and the item's type and length bytes.
        EXPECT_EQ(static_cast<std::uint8_t>(r[86]) * 256 + static_cast<std::uint8_t>(r[87]),
                  c.sdesWords)
            << c.cname;
        EXPECT_EQ(r.substr(94, c.cname.size()), c.cname);
        // The item list ends with at least one zero byte.
        EXPECT_EQ(r.find_first_not_of('\0', 94 + c.cname.size()), std::string::npos) << c.cname;
    }
}

TEST(RTCPReport, MatchesFixtures) {
    std::string r = BuildRTCPReport(kSSRC, "abc@hq");
    FillRTCPReport(r, NTPTimeOf(platform::EncodeDateTime({2026, 12, 14, 12, 0, 0, 600})), 5000, 151,
                   4950);
    // What a running call writes in between: the next sequence sent and the peer's last.
    PutBE16(r, kReportSentSequence, 150);
    PutBE16(r, kReportSentSequence + 2, 150);
    // The received SSRC and sequence are set to fixed bytes so that the whole report can match the
    // fixture byte for byte.
    r.replace(kReportReceivedSSRC, 4, "\xaa\xbb\xcc\xdd");
    r.replace(kReportReceivedSequence, 2, "\x01\x02");
    EXPECT_EQ(Hex(r), Hex(HexFixture("rtp/report-abc-hq.hex")));
    EXPECT_EQ(Hex(BuildRTCPBye(kSSRC)), Hex(HexFixture("rtp/bye.hex")));
}

TEST(STUNMessage, RequestIsTwentyBytes) {
    std::string id = NewSTUNTransID();
    ASSERT_EQ(id.size(), 16u);
    // The request is type 0x0001 and attribute length 0, followed by the 16-byte identifier, which
    // makes 20 bytes in all.
    EXPECT_EQ(BuildBindingRequest(id), std::string("\x00\x01\x00\x00", 4) + id);
    // Every request its own identifier.
    EXPECT_NE(NewSTUNTransID(), id);
}

namespace {
const std::string kID = "0123456789abcdef";

// Writes the type and the unpadded value length big-endian, then pads with zeros to a multiple of
// 4, so "abcde" gives 4+5 = 9 bytes padded to 12. With pad false the value is left unaligned.
std::string Attr(std::uint16_t type, const std::string& value, bool pad = true) {
    std::string a{static_cast<char>(type >> 8), static_cast<char>(type & 0xFF),
                  static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xFF)};
    a += value;
    if (pad) a.resize((a.size() + 3) / 4 * 4, '\0');
    return a;
}

// Writes a zero byte, the family byte, the big-endian port and the four address bytes in network
// order, which makes 8 bytes for the IPv4 form.
std::string Mapped(int family, std::uint16_t port, const char* addr) {
    std::string v{0, static_cast<char>(family), static_cast<char>(port >> 8),
                  static_cast<char>(port & 0xFF)};
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    v.append(reinterpret_cast<const char*>(&a), 4);
    return v;
}

// A length of -1 uses the real size of the attributes; any other value writes that number into the
// header instead, so cases can announce more or fewer bytes than follow.
std::string Answer(const std::string& attrs, std::uint16_t type = 0x0101,
                   const std::string& id = kID, int length = -1) {
    std::size_t n = length < 0 ? attrs.size() : static_cast<std::size_t>(length);
    std::string m{static_cast<char>(type >> 8), static_cast<char>(type & 0xFF),
                  static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    return m + id + attrs;
}
} // namespace

// In the cases, good is 12 bytes. A header length of 4 covers only its attribute header, 40 runs
// past the datagram, and a length of 8 either cuts an attribute's 8-byte value short or ends the
// attributes before the mapped address. The parser skips attributes of other types, odd lengths
// and IPv6 family, and rejects a mapped address whose value is not 8 bytes.
TEST(STUNMessage, AnswerParsing) {
    const std::string good = Attr(1, Mapped(1, 40000, "192.0.2.1"));
    struct Case {
        const char* what;
        std::string datagram;
        bool accepted;
        const char* addr;
        std::uint16_t port;
    } cases[] = {
        {"mapped address", Answer(good), true, "192.0.2.1", 40000},
        {"after an attribute of another type",
         Answer(Attr(4, Mapped(1, 1, "10.0.0.1")) + Attr(1, Mapped(1, 5060, "198.51.100.7"))), true,
         "198.51.100.7", 5060},
        {"after an attribute of odd length", Answer(Attr(0x8022, "abcde") + good), true,
         "192.0.2.1", 40000},
        {"after an IPv6 mapped address", Answer(Attr(1, std::string(20, '\x02')) + good), true,
         "192.0.2.1", 40000},
        {"family 2 only", Answer(Attr(1, Mapped(2, 1, "10.0.0.1"))), false, "", 0},
        {"wrong transaction", Answer(good, 0x0101, "fedcba9876543210"), false, "", 0},
        {"error response", Answer(good, 0x0111), false, "", 0},
        {"binding request", Answer(good, 0x0001), false, "", 0},
        {"attributes length 4", Answer(good, 0x0101, kID, 4), false, "", 0},
        {"length past the datagram", Answer(good, 0x0101, kID, 40), false, "", 0},
        {"attribute past the attributes", Answer(Attr(4, "abcdefgh"), 0x0101, kID, 8), false, "",
         0},
        {"no attributes", Answer(""), false, "", 0},
        {"header cut short", Answer(good).substr(0, 19), false, "", 0},
        {"mapped address of length 12", Answer(Attr(1, Mapped(1, 1, "10.0.0.1") + "abcd")), false,
         "", 0},
        // Bytes after the announced attributes are not attributes.
        {"mapped address beyond the length", Answer(Attr(4, "abcd") + good, 0x0101, kID, 8), false,
         "", 0},
    };
    for (const auto& c : cases) {
        TMappedAddress m;
        // The transaction identifier must equal kID; the type must be 0x0101, so the error
        // response and the request are refused.
        ASSERT_EQ(ParseBindingResponse(c.datagram, kID, m), c.accepted) << c.what;
        if (!c.accepted) continue;
        in_addr expect{};
        inet_pton(AF_INET, c.addr, &expect);
        // Address is compared with s_addr, so it is held in network byte order.
        EXPECT_EQ(m.Address, expect.s_addr) << c.what;
        EXPECT_EQ(m.Port, c.port) << c.what;
    }
}

TEST(STUNMessage, RFC5769SampleResponse) {
    const std::string sample = HexFixture("stun/rfc5769-ipv4-response.hex");
    // Bytes 4 to 19, after the type and length, are taken as the 16-byte identifier that this
    // client compares.
    const std::string id = sample.substr(4, 16);
    TMappedAddress m;
    // The published sample has only the XOR form, which the classic request never gets.
    EXPECT_FALSE(ParseBindingResponse(sample, id, m));
    // With a plain MAPPED-ADDRESS behind the odd-length SOFTWARE attribute it is read.
    ASSERT_TRUE(ParseBindingResponse(HexFixture("stun/rfc5769-ipv4-mapped.hex"), id, m));
    // Reading the address through its memory gives the bytes in wire order, which confirms the
    // network byte order.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(&m.Address), 4)), "c0 00 02 01");
    EXPECT_EQ(m.Port, 32853);
}
