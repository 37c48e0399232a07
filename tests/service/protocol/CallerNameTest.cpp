// The caller-name lookup on its own thread and the message worker's write-back, with a loop
// thread standing in for the GUI thread.
#include "tests/service/protocol/ProtocolTest.h"

#include "platform/MainThread.h"

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Notes on which thread each call to the windows arrived.
class ThreadCheckingUi : public TRecordingUi {
  public:
    explicit ThreadCheckingUi(platform::MainThread& gui) : fGui(gui) {}
    using TRecordingUi::ShowOk;
    // A box is waited for on the thread that asks for it, so a worker's stop can withdraw it.
    void ShowOk(const std::string& text) override {
        if (!fGui.isMainThread()) boxOffThread = true;
        TRecordingUi::ShowOk(text);
    }
    void CallerInfo(bool found) override {
        if (!fGui.isMainThread()) offThread = true;
        profileAtHandOver = CallerProfile.get();
        TRecordingUi::CallerInfo(found);
    }
    void UnseenMessages() override {
        if (!fGui.isMainThread()) offThread = true;
        TRecordingUi::UnseenMessages();
    }
    std::atomic<bool> offThread{false};
    std::atomic<bool> boxOffThread{false};
    TUserProfile profileAtHandOver;

  private:
    platform::MainThread& fGui;
};

class GuiThreadTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        platform::SetMainThread(&gui);
        SetClientUi(&threadUi);
        CallerProfile.set(TUserProfile{});
    }
    void TearDown() override {
        StopCallerNameLookups();
        platform::SetMainThread(nullptr);
        ProtocolTest::TearDown();
    }
    bool WaitForEvents(std::size_t n) {
        for (int i = 0; i < 500 && threadUi.Events().size() < n; ++i)
            std::this_thread::sleep_for(10ms);
        return threadUi.Events().size() >= n;
    }
    platform::LoopThread gui;
    ThreadCheckingUi threadUi{gui};
};

TEST_F(GuiThreadTest, CallerNameArrivesOnTheGuiThread) {
    server.Set("GETNAME",
               "SENDNAME:\n\r" + Cp("Петров\tПётр\tПетрович\t\t\tООО Лютик\t\t") + "\n\rEND.");
    StartGetCallerName("\"Пётр\" <sip:654321@sip.example.invalid>;tag=as12");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(threadUi.Events(), std::vector<std::string>{"CallerInfo:1"});
    EXPECT_FALSE(threadUi.offThread);
    EXPECT_EQ(threadUi.profileAtHandOver.Surname, Cp("Петров"));
    EXPECT_EQ(threadUi.profileAtHandOver.Organization, Cp("ООО Лютик"));
    EXPECT_EQ(Only().text, "GETNAME:\\n\\r654321\\n\\rEND.");
}

// A caller the server does not know has no name: the hand-over clears the one of the
// caller before, whether the server said so or answered nonsense.
TEST_F(GuiThreadTest, FailedLookupHandsOverAnEmptyProfile) {
    TUserProfile before;
    before.Surname = "Old";
    CallerProfile.set(before);
    server.Set("GETNAME", "ERROR:\n\r4\n\rEND.");
    StartGetCallerName("<sip:111111@h>");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(threadUi.Events(), std::vector<std::string>{"CallerInfo:0"});
    EXPECT_EQ(threadUi.profileAtHandOver, TUserProfile{});
    // An unrecognised reply is shown while the lookup's own thread waits, then handed over.
    CallerProfile.set(before);
    threadUi.ClearEvents();
    server.Set("GETNAME", "garbage");
    StartGetCallerName("<sip:222222@h>");
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(threadUi.Events(),
              (std::vector<std::string>{ShowOk("Неизвестная ошибка"_cp), "CallerInfo:0"}));
    EXPECT_TRUE(threadUi.boxOffThread);
    EXPECT_FALSE(threadUi.offThread);
    EXPECT_EQ(CallerProfile.get(), TUserProfile{});
}

// The answer of an earlier lookup that comes after a later one has started speaks of a call
// that is gone: it changes nothing and tells the windows nothing.
TEST_F(GuiThreadTest, LateAnswerOfAnEarlierLookupIsDropped) {
    server.Set("GETNAME",
               agentserver::Reply{
                   "SENDNAME:\n\r" + Cp("Старый\tА\tБ\t\t\tООО Старое\t\t") + "\n\rEND.", 1500});
    StartGetCallerName("<sip:111111@h>");
    for (int i = 0; i < 500 && server.Requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    server.Set("GETNAME", "SENDNAME:\n\r" + Cp("Новый\tВ\tГ\t\t\tООО Новое\t\t") + "\n\rEND.");
    StartGetCallerName("<sip:222222@h>");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(threadUi.profileAtHandOver.Surname, Cp("Новый"));
    // The earlier answer comes well within this wait and must not be handed over.
    EXPECT_FALSE(WaitForEvents(2));
    EXPECT_EQ(threadUi.Events(), std::vector<std::string>{"CallerInfo:1"});
    EXPECT_EQ(CallerProfile.get().Surname, Cp("Новый"));
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(GuiThreadTest, StoppingALookupCancelsItsRequestAndHandOver) {
    server.Set("GETNAME", agentserver::Reply{"SENDNAME:\n\rA\n\rEND.", 15000});
    StartGetCallerName("<sip:111111@h>");
    // Wait until the request is at the server, then end the lookup at once.
    for (int i = 0; i < 500 && server.Requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    StopCallerNameLookups();
    gui.drain();
    EXPECT_TRUE(threadUi.Events().empty());
}

TEST_F(GuiThreadTest, FetchWritesBackByServiceWhileTheGuiThreadChangesThings) {
    const std::string idA = std::string(36, 'a'), idB = std::string(36, 'b');
    TMess fromOther{
        "654321", "old", "01.06.2026 10:00:00", "2026-06-01 10:00:00", std::string(36, '1'), true};
    {
        std::lock_guard lock(ServicesLock);
        Services.resize(2);
        Services[0].IDSrvc = idA;
        Services[0].mess = {TMess{"", "01.06.2026", "", "", "", true}, fromOther};
        Services[1].IDSrvc = idB;
    }
    server.Set("GETCLIENTREFUSEMESSAGESNEW",
               agentserver::Reply{
                   "654321" + std::string(36, '2') + "2026-06-01 11:00:00new\t\t\v\v\v\v", 700});
    std::thread worker([] { FetchMessages(); });
    for (int i = 0; i < 500 && server.Requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // Meanwhile, on the GUI thread: the list is reordered, the user reads A (marks cleared),
    // keeps a draft in B and sends a message to A.
    gui.send([&] {
        std::lock_guard lock(ServicesLock);
        std::swap(Services[0], Services[1]);
        for (auto& m : Services[1].mess)
            m.UnRead = false;
        Services[0].UnSent = "draft B";
        Services[1].UnSent = "draft A";
        Services[1].mess.push_back(
            TMess{"123456", "mine", "01.06.2026 12:00:00", "", std::string(36, '3'), false});
    });
    worker.join();
    auto s = CopyServices();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].IDSrvc, idB);
    EXPECT_EQ(s[0].UnSent, "draft B");
    EXPECT_TRUE(s[0].mess.empty());
    EXPECT_EQ(s[1].IDSrvc, idA);
    EXPECT_EQ(s[1].UnSent, "draft A");
    ASSERT_EQ(s[1].mess.size(), 4u);
    EXPECT_FALSE(s[1].mess[0].UnRead);
    EXPECT_FALSE(s[1].mess[1].UnRead);
    EXPECT_EQ(s[1].mess[2].Text, "new");
    EXPECT_TRUE(s[1].mess[2].UnRead);
    EXPECT_EQ(s[1].mess[3].Text, "mine");
    EXPECT_TRUE(s[1].UnSeenMess);
    EXPECT_FALSE(threadUi.offThread);
}

TEST_F(GuiThreadTest, FetchBegunBeforeALoginWritesNothingBack) {
    {
        std::lock_guard lock(ServicesLock);
        Services.resize(1);
        Services[0].IDSrvc = std::string(36, 'a');
    }
    server.Set("GETCLIENTREFUSEMESSAGESNEW",
               agentserver::Reply{
                   "654321" + std::string(36, '2') + "2026-06-01 11:00:00new\t\t\v\v", 500});
    std::thread worker([] { FetchMessages(); });
    for (int i = 0; i < 500 && server.Requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ClearConversations();
    worker.join();
    EXPECT_TRUE(CopyServices()[0].mess.empty());
}

} // namespace
