// Written messages over several fetches: history without unread marks, new messages with
// marks and the unseen notice, day headers across midnight, own messages shown once.
#include "tests/service/protocol/ProtocolTest.h"

namespace {

const std::string kIdA = std::string(35, 'a') + "1";
const std::string kIdB = std::string(35, 'b') + "2";
const std::string kOther = "654321";
const std::string kMe = "123456";

std::string Id(char c) {
    return std::string(36, c);
}

// One entry of a fetch reply.
std::string Entry(const std::string& sender, char id, const std::string& serverTime,
                  const std::string& text) {
    return sender + Id(id) + serverTime + text + "\t\t";
}

class ChatTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        clock.local = platform::EncodeDateTime({2026, 6, 1, 23, 59, 0});
        platform::SetClock(&clock);
        // The server's clock runs 3 hours ahead of local time.
        ServerTimeShift = 0.125;
        std::lock_guard lock(ServicesLock);
        Services.resize(2);
        Services[0].IDSrvc = kIdA;
        Services[1].IDSrvc = kIdB;
    }

    void Reply(const std::string& bytes) { server.Set("GETCLIENTREFUSEMESSAGESNEW", bytes); }
    service Service(std::size_t i) { return CopyServices().at(i); }
    std::string LastRequest() {
        auto r = server.Requests();
        server.ClearRequests();
        return r.empty() ? std::string() : r.back().text;
    }

    platform::FakeClock clock;
};

TEST_F(ChatTest, ConversationOverSeveralFetches) {
    // First fetch after login: the history, without unread marks or notice.
    MessagesLoading = true;
    Reply(Entry(kOther, '1', "2026-06-01 13:00:00", Cp("Здравствуйте")) +
          Entry(kMe, '2', "2026-06-01 14:00:00", Cp("Добрый день")) + "\v\v" + "\v\v");
    EXPECT_TRUE(FetchMessages());
    MessagesLoading = false;
    auto a = Service(0);
    ASSERT_EQ(a.mess.size(), 3u);
    EXPECT_EQ(a.mess[0], (TMess{"", "01.06.2026", "", "", "", false}));
    EXPECT_EQ(a.mess[1], (TMess{kOther, Cp("Здравствуйте"), "01.06.2026 10:00:00",
                                "2026-06-01 13:00:00", Id('1'), false}));
    EXPECT_EQ(a.mess[2].Name, kMe);
    EXPECT_FALSE(a.mess[2].UnRead);
    EXPECT_FALSE(a.UnSeenMess);
    EXPECT_TRUE(Service(1).mess.empty());
    EXPECT_TRUE(Events().empty());
    LastRequest();

    // The user writes at 23:59: same day, no new header.
    ui.SetEditorText(Cp("Вопрос"));
    ASSERT_TRUE(SendChatMessage(0, "00000000-0000-0000-0000-000000000000", Id('3')));
    EXPECT_EQ(Events(), std::vector<std::string>{"ClearEditor"});
    a = Service(0);
    ASSERT_EQ(a.mess.size(), 4u);
    EXPECT_EQ(a.mess[3], (TMess{kMe, Cp("Вопрос"), "01.06.2026 23:59:00", "", Id('3'), false}));
    LastRequest();

    // Next fetch: from the newest message from others; the server's copies of the own rows
    // replace ours, and an answer after midnight gets a day header first. Both marked.
    clock.local = platform::EncodeDateTime({2026, 6, 2, 0, 31, 0});
    Reply(Entry(kMe, '2', "2026-06-01 14:00:00", Cp("Добрый день")) +
          Entry(kMe, '3', "2026-06-02 02:59:10", Cp("Вопрос")) +
          Entry(kOther, '4', "2026-06-02 03:30:00", Cp("Ответ")) +
          Entry(kOther, '5', "2026-06-02 03:31:00", Cp("Ещё")) + "\v\v" + "\v\v");
    EXPECT_TRUE(FetchMessages());
    EXPECT_EQ(LastRequest(), "GETCLIENTREFUSEMESSAGESNEW:\\n\\r" + kMe + kIdA +
                                 "2026-06-01 13:00:00\\t\\t" + kMe + kIdB +
                                 "2026-03-04 03:31:00\\t\\t\\n\\rEND.");
    a = Service(0);
    ASSERT_EQ(a.mess.size(), 7u);
    EXPECT_EQ(a.mess[2].IDmess, Id('2'));
    EXPECT_EQ(a.mess[3], (TMess{kMe, Cp("Вопрос"), "01.06.2026 23:59:10", "2026-06-02 02:59:10",
                                Id('3'), false}));
    EXPECT_EQ(a.mess[4], (TMess{"", "02.06.2026", "", "", "", true}));
    EXPECT_EQ(a.mess[5], (TMess{kOther, Cp("Ответ"), "02.06.2026 00:30:00", "2026-06-02 03:30:00",
                                Id('4'), true}));
    EXPECT_TRUE(a.mess[6].UnRead);
    EXPECT_TRUE(a.UnSeenMess);
    EXPECT_FALSE(Service(1).UnSeenMess);
    EXPECT_EQ(Events(), std::vector<std::string>{"UnseenMessages"});

    // Nothing new: the service still unseen keeps the notice going.
    Reply("\v\v\v\v");
    EXPECT_FALSE(FetchMessages());
    EXPECT_EQ(Service(0).mess.size(), 7u);
    EXPECT_EQ(Events(), std::vector<std::string>{"UnseenMessages"});
}

TEST_F(ChatTest, FailedCutOrMalformedFetchesChangeNothing) {
    {
        std::lock_guard lock(ServicesLock);
        Services[0].mess = {
            TMess{"", "01.06.2026", "", "", "", false},
            TMess{kOther, "x", "01.06.2026 10:00:00", "2026-06-01 13:00:00", Id('1'), true},
            TMess{kMe, "own", "01.06.2026 11:00:00", "", Id('2'), false}};
        // Only own rows: a fetch would empty it and ask from 90 days back.
        Services[1].mess = {TMess{kMe, "own", "01.06.2026 11:00:00", "", Id('3'), false}};
    }
    auto before = CopyServices();
    const std::string good = Entry(kOther, '4', "2026-06-01 15:00:00", "new");
    struct {
        const char* name;
        agentserver::Reply reply;
    } cases[] = {
        {"one block for two services", {good + "\v\v"}},
        {"no block end", {good}},
        {"empty", {""}},
        {"entry shorter than its fixed part", {kOther + Id('4') + "2026-06-01\t\t\v\v\v\v"}},
        {"server time not a time", {Entry(kOther, '4', "2026-13-01 15:00:00", "x") + "\v\v\v\v"}},
        {"server time with other separators",
         {Entry(kOther, '4', "2026/06/01 15:00:00", "x") + "\v\v\v\v"}},
        {"good entry before a bad one",
         {good + Entry(kOther, '5', "20260601 15:00:00  ", "x") + "\v\v\v\v"}},
        {"server error", {"\v\v\v\v", 0, 500}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("GETCLIENTREFUSEMESSAGESNEW", c.reply);
        EXPECT_FALSE(FetchMessages());
        auto after = CopyServices();
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0].mess, before[0].mess);
        EXPECT_EQ(after[1].mess, before[1].mess);
        EXPECT_FALSE(after[0].UnSeenMess);
        EXPECT_TRUE(Events().empty());
    }
}

// A fetch into a copy that fails leaves the copy as it was and tells nobody of its unseen
// messages, whether or not the caller asks how the fetch ended.
TEST_F(ChatTest, AFailedFetchIntoACopySendsNoNotice) {
    server.Set("GETCLIENTREFUSEMESSAGESNEW", agentserver::Reply("\v\v\v\v", 0, 500));
    std::vector<service> work = CopyServices();
    ASSERT_FALSE(work.empty());
    work[0].UnSeenMess = true;
    const auto before = work;
    bool complete = true;
    EXPECT_FALSE(GetClientRefuseMessagesNew(work, {}, &complete));
    EXPECT_FALSE(complete);
    EXPECT_FALSE(GetClientRefuseMessagesNew(work));
    EXPECT_EQ(work[0].mess, before[0].mess);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ChatTest, SendingOnANewDayAndTheServersRefusals) {
    ui.SetEditorText("one");
    ASSERT_TRUE(SendChatMessage(1, "p", Id('1')));
    ASSERT_TRUE(SendChatMessage(1, "p", Id('2')));
    clock.local = platform::EncodeDateTime({2026, 6, 2, 0, 0, 1});
    ASSERT_TRUE(SendChatMessage(1, "p", Id('3')));
    auto b = Service(1);
    ASSERT_EQ(b.mess.size(), 5u);
    EXPECT_EQ(b.mess[0].Text, "01.06.2026");
    EXPECT_EQ(b.mess[1].IDmess, Id('1'));
    EXPECT_EQ(b.mess[2].IDmess, Id('2'));
    EXPECT_EQ(b.mess[3], (TMess{"", "02.06.2026", "", "", "", false}));
    EXPECT_EQ(b.mess[4].MTime, "02.06.2026 00:00:01");
    Events();

    struct {
        std::string reply;
        std::string shown;
    } refusals[] = {
        {"SENDMESSAGE: FAIL", ShowMessage("Сообщение не отправлено"_cp)},
        {"SENDMESSAGE: SUCCESS ", ShowOk("Неизвестная ошибка"_cp)},
        {"", ShowOk("Неизвестная ошибка"_cp)},
    };
    ui.SetEditorText("two");
    for (auto& r : refusals) {
        server.Set("SENDCHATMESSAGE", r.reply);
        EXPECT_FALSE(SendChatMessage(1, "p", Id('4')));
        EXPECT_EQ(Events(), std::vector<std::string>{r.shown});
        EXPECT_EQ(Service(1).mess.size(), 5u);
        EXPECT_EQ(ui.EditorText(), "two");
    }
    EXPECT_FALSE(SendChatMessage(2, "p", Id('4'))); // no such service
}

// The server reads its own time form only; the user's locale must not reach it.
TEST_F(ChatTest, SinceTimeIsTheServersFormUnderAnyLocale) {
    const TFormatSettings saved = FormatSettings;
    for (TFormatSettings locale : {TFormatSettings{'.', '.', ':'}, TFormatSettings{',', '/', '.'},
                                   TFormatSettings{',', '-', 'h'}}) {
        SCOPED_TRACE(std::string("time separator ") + locale.TimeSeparator);
        FormatSettings = locale;
        Reply("\v\v\v\v");
        FetchMessages();
        EXPECT_EQ(LastRequest(), "GETCLIENTREFUSEMESSAGESNEW:\\n\\r" + kMe + kIdA +
                                     "2026-03-04 02:59:00\\t\\t" + kMe + kIdB +
                                     "2026-03-04 02:59:00\\t\\t\\n\\rEND.");
    }
    FormatSettings = saved;
}

TEST(ChatParts, ReplyWithFewerBlocksIsRejectedWhole) {
    std::vector<service> services(2);
    services[0].IDSrvc = Id('a');
    services[1].IDSrvc = Id('b');
    services[1].mess = {TMess{"123456", "own", "01.06.2026 11:00:00", "", Id('3'), false}};
    TFetchContext ctx{"123456", platform::EncodeDateTime({2026, 6, 1}), 0, false};
    std::vector<std::size_t> drops;
    auto work = services;
    BuildFetchRequest(work, drops, ctx);
    EXPECT_TRUE(work[1].mess.empty()); // the request side empties the copy...
    auto copy = work;
    EXPECT_FALSE(ApplyFetchReply(Entry("654321", '1', "2026-06-01 10:00:00", "x") + "\v\v", work,
                                 drops, ctx));
    EXPECT_EQ(work[0].mess, copy[0].mess); // ...and a cut reply adds nothing to it
}

} // namespace
