// Each request's own reaction when the network fails: refused, an HTTP error status, a
// dropped connection, a redirect it must not follow, and a server that never answers.
#include "tests/service/protocol/ProtocolTest.h"

#include "platform/Errors.h"
#include "service/Statistics.h"

#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A port that accepts connections (the kernel's backlog does) and never says a word.
class SilentListener {
  public:
    // Binds a loopback port and listens with a backlog of 16 but never accepts. The kernel
    // completes each connection, so a client connects and then waits for data until its no-data
    // timeout. It throws if bind or listen fails, for example if the port from FreePort was taken
    // in the meantime.
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        port = testsupport::FreePort();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
            throw std::runtime_error("cannot listen");
    }
    ~SilentListener() { close(fd); }
    std::string Root() const { return "http://127.0.0.1:" + std::to_string(port); }
    int fd = -1;
    std::uint16_t port = 0;
};

// kConnection is the event a request shows when it cannot reach the server. kUnknown is the event
// for a reply that cannot be read.
const std::string kConnection = ShowMessage("Ошибка соединения с сервером агента"_cp);
const std::string kUnknown = ShowOk("Неизвестная ошибка"_cp);

// One request's expected outcome. name is the request's keyword: it sets the server's reply and
// filters RunAll. events lists the message boxes the check must leave, and empty means the failure
// is silent.
struct Reaction {
    const char* name;
    std::function<void()> check; // runs the request and checks its result and state
    std::vector<std::string> events;
};

class NetworkTest : public ProtocolTest {
  protected:
    // Known prior state, so each check can show that a failed request overwrote nothing: a
    // specialist, one own message, old partner info and typed editor text.
    void SetUp() override {
        ProtocolTest::SetUp();
        {
            std::lock_guard lock(ServicesLock);
            Services.resize(1);
            Services[0].IDSrvc = std::string(36, 'a');
            Services[0].ActiveSpecialist = "kept";
            Services[0].mess = {TMess{"123456", "own", "01.06.2026 10:00:00", "", "id", false}};
        }
        PartnerInfo.set(TPartnerInfo{"old", "old", "old", "old"});
        ui.SetEditorText("typed");
    }

    // The outcomes are the same for every kind of failure: every test runs these same checks and
    // compares against the same events.
    std::vector<Reaction> Reactions() {
        return {
            {"USERAUTH",
             [] {
                 EXPECT_FALSE(UserAuth("l", "p"));
                 // The agent id set by ProtocolTest::SetUp survives the failed login.
                 EXPECT_EQ(AgentID.get(), "123456");
             },
             {}},
            {"GETLOGOTITLE", [] { EXPECT_EQ(GetLogoTitle("1"), ""); }, {kConnection}},
            {"GETLOGO",
             [this] {
                 // An existing logo file must come through a failed refresh byte for byte.
                 testsupport::WriteFile(logo.file("logo.jpg"), "old logo");
                 GetLogo("1", logo.file("logo.jpg"));
                 EXPECT_EQ(testsupport::ReadFile(logo.file("logo.jpg")), "old logo");
             },
             {}},
            {"SENDTEAMVIEWERID", [] { SendTeamViewerID("1"); }, {}},
            {"SENDPARTNERSTATE", [] { SendPartnerState(1); }, {}},
            {"RINGCONFORM",
             [] {
                 // The failure returns -1 and leaves the specialist of service 0 as it was.
                 EXPECT_EQ(RingConform("c", "conn", 0), -1);
                 EXPECT_EQ(CopyServices()[0].ActiveSpecialist, "kept");
             },
             {kConnection}},
            // GETNAME goes on with the empty reply, which is neither framed nor an error.
            {"GETNAME",
             [] {
                 TUserProfile p;
                 p.Surname = "S";
                 EXPECT_FALSE(GetName("1", p));
                 EXPECT_EQ(p.Surname, "S");
             },
             {kUnknown}},
            {"GETSERVICEPARTNER",
             [] {
                 GetServicePartner("1");
                 // A failed request resets PartnerInfo from "old" to an empty record rather than
                 // keeping it.
                 EXPECT_EQ(PartnerInfo.get(), TPartnerInfo{});
             },
             {}},
            {"GETDATE",
             [] {
                 // ServerTimeShift is set first, so the check shows that a failed update keeps it.
                 ServerTimeShift = 0.1;
                 EXPECT_FALSE(UpdateServerTimeShift());
                 EXPECT_EQ(ServerTimeShift.load(), 0.1);
             },
             {}},
            {"CANCELLOGIN", [] { CancelLogin("conn"); }, {}},
            {"CONFORMREGISTRATION", [] { EXPECT_EQ(ConformRegistration("1"), 0); }, {}},
            {"GETPARTNERMAIL", [] { EXPECT_EQ(GetPartnerMail("c", "conn"), ""); }, {}},
            {"SENDEMAIL", [] { EXPECT_FALSE(SendEmail("a", "b", "c")); }, {}},
            {"SETCALLINGSERVICE", [] { SetCallingService("s"); }, {}},
            {"SENDCHATMESSAGE",
             [this] {
                 // The send fails, no row is added, and the editor keeps its text.
                 EXPECT_FALSE(SendChatMessage(0, "p", "m"));
                 EXPECT_EQ(CopyServices()[0].mess.size(), 1u);
                 EXPECT_EQ(ui.EditorText(), "typed");
             },
             {kConnection}},
            // The conversation holding only an own row is not emptied by a failed fetch.
            {"GETCLIENTREFUSEMESSAGESNEW",
             [] {
                 EXPECT_FALSE(FetchMessages());
                 EXPECT_EQ(CopyServices()[0].mess.size(), 1u);
             },
             {}},
            {"SENDSTATISTIC",
             [] {
                 std::vector<std::string> reported;
                 // Any error reported during the statistics post is collected here.
                 platform::SetErrorReporter([&](const std::string& t) { reported.push_back(t); });
                 TCurlHttpClient http;
                 TCallStatistic st(&http, "123456");
                 st.start("654321", 0, "");
                 EXPECT_FALSE(st.write());
                 // Reset before the lambda's captured local goes out of scope.
                 platform::SetErrorReporter(nullptr);
                 EXPECT_TRUE(reported.empty()); // logged, never put in a box
                 // Cleared before the post: nothing is sent twice.
                 EXPECT_EQ(st.CallType, -1);
             },
             {}},
        };
    }

    // Runs each reaction, or only those named in only. Events() clears the recorded boxes, so each
    // check is compared only with its own. SCOPED_TRACE labels a failure with the kind and the
    // request.
    void RunAll(const char* kind, const std::vector<std::string>& only = {}) {
        for (auto& r : Reactions()) {
            if (!only.empty() && std::find(only.begin(), only.end(), r.name) == only.end())
                continue;
            SCOPED_TRACE(std::string(kind) + " " + r.name);
            r.check();
            EXPECT_EQ(Events(), r.events);
        }
    }

    // Points both the agent script and the chat script at root, so every request goes there.
    void PointAt(const std::string& root) {
        AgentScriptURL = root + "/AgentServer/k3.php";
        ChatScriptURL = root + "/AgentServer/chat2.php";
    }

    testsupport::TempDir logo;
};

TEST_F(NetworkTest, ConnectionRefused) {
    // A free port with nothing listening, so every connection is refused.
    PointAt("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
    RunAll("refused");
}

TEST_F(NetworkTest, HttpErrorStatus) {
    // The body is a well-formed wrong-password reply, but it comes with status 500. USERAUTH
    // expects no events, so a body that came with an error status must not be read as the server's
    // wrong-password answer.
    agentserver::Reply broken{"ERROR:\n\r1\n\rEND.", 0, 500};
    // "*" covers any keyword with no reply of its own, and each reaction's name is also set
    // explicitly.
    server.Set("*", broken);
    for (auto& r : Reactions())
        server.Set(r.name, broken);
    RunAll("500");
    // Exactly one request per reaction, so no request is retried after the error status.
    EXPECT_EQ(server.Requests().size(), Reactions().size());
}

TEST_F(NetworkTest, ConnectionEndingMidReply) {
    // Whole replies, each cut short by the connection's end: none of them may be taken in.
    std::map<std::string, std::string> replies = {
        {"USERAUTH", "ERROR:\n\r1\n\rEND."},
        {"GETLOGOTITLE", "title"},
        {"GETLOGO", std::string(100, 'L')},
        {"RINGCONFORM", "SIPNUMBER:\n\r000123X\n\rEND."},
        {"GETNAME", "SENDNAME:\n\rA\tB\tC\tD\tE\tF\tG\tH\n\rEND."},
        {"GETSERVICEPARTNER", "T\n\rA\n\rE\n\rP"},
        {"GETDATE", "SENDDATE:\n\r01.06.2026 12:00:00\n\rEND."},
        {"CONFORMREGISTRATION", "CONFORMREGISTRATION:\n\r1\n\rEND."},
        {"GETPARTNERMAIL", "p@example.invalid"},
        {"SENDEMAIL", "1"},
        {"SENDCHATMESSAGE", "SENDMESSAGE: SUCCESS"},
        {"GETCLIENTREFUSEMESSAGESNEW",
         "654321" + std::string(36, '1') + "2026-06-01 13:00:00hi\t\t\v\v"},
    };
    // Every request defaults to an empty reply cut short. The map below then gives selected
    // requests a complete, valid reply that is still cut. For example, RINGCONFORM's body would
    // give 123, yet the check expects -1.
    agentserver::Reply cutEmpty;
    cutEmpty.cut = true;
    server.Set("*", cutEmpty);
    for (auto& r : Reactions())
        server.Set(r.name, cutEmpty);
    for (auto& [keyword, bytes] : replies) {
        agentserver::Reply cut(bytes);
        cut.cut = true;
        server.Set(keyword, cut);
    }
    RunAll("cut");
    // One request each, so no cut reply leads to a second attempt.
    EXPECT_EQ(server.Requests().size(), Reactions().size());
}

TEST_F(NetworkTest, DroppedConnectionAndUnfollowedRedirect) {
    // A closed connection and a redirect that is not followed must both give the same outcomes as
    // a refused connection.
    agentserver::Reply dropped;
    dropped.close = true;
    agentserver::Reply moved;
    moved.redirect = "/redirected.txt";
    std::vector<std::string> some = {"USERAUTH", "RINGCONFORM", "GETNAME",
                                     "GETCLIENTREFUSEMESSAGESNEW"};
    for (auto& n : some)
        server.Set(n, dropped);
    // Only the four requests in some are run, once with a dropped connection and once with a
    // redirect.
    RunAll("dropped", some);
    for (auto& n : some)
        server.Set(n, moved);
    RunAll("redirect", some);
    // Every one of them reached the stand-in: the failures are the ones asked for.
    EXPECT_EQ(server.Requests().size(), 2 * some.size());
}

TEST_F(NetworkTest, ServerThatNeverAnswersHitsTheTimeLimit) {
    TransportLimits limits;
    // 300 ms without data ends each request, so the three requests below fail quickly instead of
    // hanging on the listener.
    limits.noDataTimeoutMs = 300;
    SetTransportLimits(limits);
    SilentListener silent;
    PointAt(silent.Root());
    // The listener lives until the end of the test, so its port stays open but silent for all
    // three requests.
    RunAll("silent", {"USERAUTH", "RINGCONFORM", "GETCLIENTREFUSEMESSAGESNEW"});
}

TEST_F(NetworkTest, ReplyOverTheSizeCapIsAFailure) {
    TransportLimits limits;
    // With the cap at 1000 bytes, a 5000-byte title fails with the connection message. Exactly
    // 1000 bytes is accepted whole, so the cap includes its own size.
    limits.maxReplyBytes = 1000;
    SetTransportLimits(limits);
    server.Set("GETLOGOTITLE", std::string(5000, 'x'));
    EXPECT_EQ(GetLogoTitle("1"), "");
    EXPECT_EQ(Events(), std::vector<std::string>{kConnection});
    server.Set("GETLOGOTITLE", std::string(1000, 'x'));
    EXPECT_EQ(GetLogoTitle("1"), std::string(1000, 'x'));
}

} // namespace
