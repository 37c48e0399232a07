// Torture messages in the manner of RFC 4475 (kept as the framer's fuzz seeds) through the
// framer, the head reader and the user agent, cut at every place.
#include "telephony/SIP.h"

#include "platform/Errors.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace {

class Sink : public TSIPClient {
  public:
    Sink() {
        fDomain = "127.0.0.1";
        fReceived = "127.0.0.1";
        fCallID = "call@127.0.0.1";
        // As a login leaves them.
        fVia = "Via: SIP/2.0/TCP 127.0.0.1;rport;branch=z9hG4bK";
        fBranch = "0123456789ABCDEF0123456789ABCDEF";
        fFrom = "From: T <sip:1@127.0.0.1>;tag=1\r\n";
        fContact = "Contact: T <sip:1@127.0.0.1>\r\n";
        fURI = "sip:127.0.0.1";
        fTarget = "T <sip:1@127.0.0.1>";
        fExpires = "3600";
        fAccept = true;
        fStep = csREGISTERED;
        SetLocal("127.0.0.1", 15654, 0);
    }
    int sent = 0;

  protected:
    void DoSend() override {
        TSIPFramer f;
        f.Add(fSend);
        TSIPFramer::Message m;
        EXPECT_TRUE(f.Next(m)) << fSend;
        EXPECT_EQ(f.Pending(), 0u) << fSend;
        EXPECT_EQ(m.head.find('\0'), std::string::npos) << fSend;
        ++sent;
        fSend.clear();
    }
};

std::map<std::string, std::string> Torture() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(testsupport::SourceDir() +
                                                             "/fuzz/corpus/fuzz_sip_framer"))
        out[e.path().stem().string()] = testsupport::ReadFile(e.path().string());
    return out;
}

std::vector<TSIPFramer::Message> Feed(const std::string& bytes, std::size_t cut) {
    TSIPFramer f;
    std::vector<TSIPFramer::Message> out;
    TSIPFramer::Message m;
    f.Add(bytes.substr(0, cut));
    while (f.Next(m))
        out.push_back(m);
    f.Add(bytes.substr(cut));
    while (f.Next(m))
        out.push_back(m);
    return out;
}

} // namespace

TEST(SipTorture, EveryMessageAtEveryCut) {
    auto all = Torture();
    ASSERT_GE(all.size(), 15u);
    for (const auto& [name, bytes] : all) {
        auto whole = Feed(bytes, bytes.size());
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            auto got = Feed(bytes, cut);
            ASSERT_EQ(got.size(), whole.size()) << name << " cut at " << cut;
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i].head + got[i].body, whole[i].head + whole[i].body) << name;
        }
        Sink sip;
        for (const auto& m : whole) {
            try {
                sip.Deliver(m);
            } catch (const platform::SilentAbort&) {
            }
        }
    }
}

TEST(SipTorture, HowTheHardCasesAreFramed) {
    auto all = Torture();
    struct Case {
        const char* name;
        std::size_t messages;
        std::size_t firstBody;
    } cases[] = {
        {"dblreq", 2, 0},   // two requests back to back
        {"clerr", 0, 0},    // announces more body than ever comes: waits for it
        {"scalar02", 0, 0}, // a length beyond any message: dropped
        {"mcl01", 1, 13},   // two lengths: the first one counts
        {"cirpack", 1, 0},  // keep-alives around a message
        {"wsinv", 1, 150},  // folded headers, length with blanks before the colon
        {"insuf", 1, 150},  // compact length
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(all.count(c.name)) << c.name;
        auto got = Feed(all[c.name], all[c.name].size());
        ASSERT_EQ(got.size(), c.messages) << c.name;
        if (c.messages) {
            EXPECT_EQ(got[0].body.size(), c.firstBody) << c.name;
        }
    }
    Sink sip;
    auto bye = Feed(all["bye481"], all["bye481"].size());
    ASSERT_EQ(bye.size(), 1u);
    sip.Deliver(bye[0]); // a BYE of the current Call-ID outside a call: 200 and nothing else
    EXPECT_EQ(sip.sent, 1);
    EXPECT_EQ(sip.Step(), csREGISTERED);
}
