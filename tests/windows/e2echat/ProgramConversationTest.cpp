// The conversation in the program binary: the main window opened from the floating window's
// menu shows the messages the stand-in agent server holds (their sender is looked up for the
// grid), and a text typed into the editor and sent with Enter reaches the server.
#include "platform/CodePage.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/e2e/ProgramRun.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace testsupport;
using namespace mainwintest;
using namespace std::chrono_literals;

namespace {

std::size_t Count(const std::vector<agentserver::Request>& requests, const std::string& keyword,
                  const std::string& inText = {}) {
    return std::count_if(requests.begin(), requests.end(), [&](const agentserver::Request& r) {
        return r.keyword == keyword && r.text.find(inText) != std::string::npos;
    });
}

using ProgramConversation = ProgramUnderXvfb;

TEST_F(ProgramConversation, MessagesAreShownAndEnterSendsTheEditorsText) {
    // The same specialist greets in both services, whichever of them the list puts first: in
    // the first a text with a VT VT (a soft line break pasted from a word processor), in the
    // second one with a tab pair (a table row with an empty cell). Like the real server, the
    // stand-in sends them until the program asks from the newest message of each service.
    const std::string idA = "11111111-2222-3333-4444-555555555555";
    const std::string idB = "66666666-7777-8888-9999-000000000000";
    const std::string timeA = "2026-06-01 13:00:00", timeB = "2026-06-01 13:05:00";
    auto entry = [](char id, const std::string& time, const char* text) {
        return std::string("654321") + std::string(36, id) + time + platform::Utf8ToCp1251(text) +
               "\t\t";
    };
    agentserver::Reply messages(entry('1', timeA, "Здравствуйте\v\vдо встречи") + "\v\v" +
                                entry('2', timeB, "Здравствуйте\t\tдо встречи") + "\v\v");
    const std::string askedFromA = idA + timeA + "\\t\\t", askedFromB = idB + timeB + "\\t\\t";
    messages.cases = {{askedFromA, agentserver::Reply("\v\v\v\v")}};
    agent.Set("GETCLIENTREFUSEMESSAGESNEW", messages);
    Process program_(std::vector<std::string>{program}, dir.file("kalvo3.log"), Env(),
                     dir.path().string());
    ASSERT_GT(program_.pid(), 0);
    ASSERT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 60s)) << program_.log();

    // The first fetch is drawn: the specialist's name is asked for.
    ASSERT_TRUE(PollFor([&] { return Count(agent.Requests(), "GETNAME", "654321") >= 1; }, 60s))
        << program_.log();

    std::vector<XWindow> windows;
    ASSERT_TRUE(PollFor(
        [&] {
            windows = x.Windows(program_.pid());
            return windows.size() == 1 && windows[0].width == 270;
        },
        60s))
        << program_.log();
    const XWindow floating = windows[0];
    ASSERT_TRUE(x.WaitPainted(floating));

    // "Окно сеанса", the first item of the floating window's menu.
    ASSERT_TRUE(x.Click(floating.x + 225 + 9, floating.y + 7 + 9));
    for (const char* key : {"Down", "Return"}) {
        std::this_thread::sleep_for(200ms);
        x.Run({"xdotool", "key", key});
    }
    XWindow main;
    ASSERT_TRUE(PollFor(
        [&] {
            for (const XWindow& w : x.Windows(program_.pid()))
                if (w.width >= 800 && w.height >= 600) main = w;
            return main.width > 0;
        },
        60s))
        << program_.log();
    ASSERT_TRUE(x.WaitPainted(main));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-conversation.png"));

    // Each message was filed under its own service: each service's next fetch asks from its
    // own message, and nothing of the reply was skipped or refused.
    ASSERT_TRUE(PollFor(
        [&] {
            auto all = agent.Requests();
            return std::any_of(all.begin(), all.end(), [&](const agentserver::Request& r) {
                return r.keyword == "GETCLIENTREFUSEMESSAGESNEW" &&
                       r.text.find(askedFromA) != std::string::npos &&
                       r.text.find(askedFromB) != std::string::npos;
            });
        },
        60s))
        << program_.log();
    EXPECT_EQ(program_.log().find("kalvo3: a message fetch"), std::string::npos) << program_.log();

    // The editor fills the bottom right corner, left of the send button.
    agent.ClearRequests();
    ASSERT_TRUE(x.Click(main.x + main.width - 180, main.y + main.height - 60));
    std::this_thread::sleep_for(200ms);
    x.Run({"xdotool", "type", "--delay", "20", "Hello there"});
    x.Run({"xdotool", "key", "Return"});
    ASSERT_TRUE(PollFor([&] { return Count(agent.Requests(), "SENDCHATMESSAGE") == 1; }, 30s))
        << program_.log();
    std::vector<agentserver::Request> sent;
    for (auto& r : agent.Requests())
        if (r.keyword == "SENDCHATMESSAGE") sent.push_back(r);
    ASSERT_EQ(sent.size(), 1u);
    const std::string tail = "Hello there\\n\\rEND.";
    ASSERT_GE(sent[0].text.size(), tail.size());
    EXPECT_EQ(sent[0].text.substr(sent[0].text.size() - tail.size()), tail);
    EXPECT_EQ(sent[0].text.substr(0, std::string("SENDCHATMESSAGE:\\n\\r123456123456").size()),
              "SENDCHATMESSAGE:\\n\\r123456123456");
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-conversation-sent.png"));
    program_.terminate();
}

} // namespace
