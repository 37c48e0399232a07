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
    EXPECT_EQ(a.mess[5], (TMess{kOther, Cp("Ответ"), "02.06.2026 0:30:00", "2026-06-02 03:30:00",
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

TEST_F(ChatTest, FailedOrCutFetchesChangeNothing) {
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
        // A head begun and never ended: its VT VT is text, and the reply one block short.
        {"a last entry without its end",
         {good + kOther + Id('5') + "2026-06-01 16:00:00half" + "\v\v\v\v"}},
        // What follows the first block's VT VT is no head: it is still the first one's text.
        {"bytes before a later block's first entry", {good + "\v\v" + "junk\t\t" + good + "\v\v"}},
        {"server error", {good + "\v\v\v\v", 0, 500}},
    };
    std::string firstRequest;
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
        // Nothing moved: the next fetch asks from where this one did.
        auto requests = server.Requests();
        server.ClearRequests();
        ASSERT_EQ(requests.size(), 1u);
        if (firstRequest.empty()) firstRequest = requests[0].text;
        EXPECT_EQ(requests[0].text, firstRequest);
    }
}

// Tab pairs inside texts, pieces that are no entry and the server's copy of an own message:
// every entry that reads is taken, and the next fetch asks from the newest message of
// another sender.
TEST_F(ChatTest, EveryEntryThatReadsIsTakenWhateverItsTextHolds) {
    const std::string head4 = kOther + Id('4') + "2026-06-01 15:00:00";
    const std::string later = Entry(kOther, '5', "2026-06-01 16:00:00", "later");
    struct Case {
        const char* name;
        std::string block;
        std::vector<std::string> texts; // of the rows after the kept history
        bool skipped;                   // some piece was no entry
        std::string since;              // the next fetch's since-time
    };
    const Case cases[] = {
        {"tab pair inside a text",
         head4 + "a\t\tb\tc\t\t" + later,
         {"a\t\tb\tc", "later"},
         false,
         "2026-06-01 16:00:00"},
        {"texts ending in tabs",
         head4 + "a\t\t\t\t" + Entry(kOther, '5', "2026-06-01 16:00:00", "b\t") +
             Entry(kOther, '6', "2026-06-01 16:30:00", "\t\t"),
         {"a\t\t", "b\t", "\t\t"},
         false,
         "2026-06-01 16:30:00"},
        // A date that does not exist costs only its own entry: the text before it stays whole.
        {"an undated entry inside a block",
         head4 + "a\t\t" + Entry(kOther, '5', "0000-00-00 00:00:00", "undated") +
             Entry(kOther, '6', "2026-06-01 16:30:00", "after"),
         {"a", "after"},
         true,
         "2026-06-01 16:30:00"},
        {"an entry of month 13 last in a block",
         head4 + "a\t\t" + kOther + Id('5') + "2026-13-01 16:00:00z\t\t",
         {"a"},
         true,
         "2026-06-01 15:00:00"},
        {"a piece before the first entry",
         "garbage\t\t" + later,
         {"later"},
         true,
         "2026-06-01 16:00:00"},
        {"an entry shorter than its head",
         kOther + Id('4') + "2026-06-01\t\t" + later,
         {"later"},
         true,
         "2026-06-01 16:00:00"},
        {"bytes after the block's last tab pair",
         later + "half",
         {"later"},
         true,
         "2026-06-01 16:00:00"},
        {"a tab pair in the block's last text and bytes after its end",
         head4 + "a\t\tb\t\t" + "stray",
         {"a\t\tb"},
         true,
         "2026-06-01 15:00:00"},
        {"the own message echoed",
         Entry(kMe, '2', "2026-06-01 14:00:00", "own") +
             Entry(kOther, '4', "2026-06-01 15:00:00", "y"),
         {"own", "y"},
         false,
         "2026-06-01 15:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A login of its own for every case, so that each may tell of its skipped piece.
        ClearConversations();
        {
            std::lock_guard lock(ServicesLock);
            Services[0].mess = {
                TMess{"", "01.06.2026", "", "", "", false},
                TMess{kOther, "x", "01.06.2026 10:00:00", "2026-06-01 13:00:00", Id('1'), false},
                TMess{kMe, "own", "01.06.2026 11:00:00", "", Id('2'), false}};
            Services[0].UnSeenMess = false;
            Services[1].mess.clear();
        }
        Reply(c.block + "\v\v\v\v");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(FetchMessages());
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("kalvo3: a message fetch") !=
                      std::string::npos,
                  c.skipped);
        auto a = Service(0);
        ASSERT_GE(a.mess.size(), 2u);
        EXPECT_EQ(a.mess[1].Text, "x");
        std::vector<std::string> texts;
        for (std::size_t i = 2; i < a.mess.size(); ++i)
            texts.push_back(a.mess[i].Text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_TRUE(a.UnSeenMess);
        EXPECT_FALSE(a.mess.back().STime.empty()) << "every row is the server's";
        LastRequest();
        Reply("\v\v\v\v");
        FetchMessages();
        EXPECT_NE(LastRequest().find(kMe + kIdA + c.since + "\\t\\t"), std::string::npos);
        Events();
    }
}

// A server that keeps sending a piece that is no entry, or a reply that does not split into
// its blocks, is told of on the console once per login, not at every poll.
TEST_F(ChatTest, BadRepliesAreReportedOncePerLogin) {
    const std::string good = Entry(kOther, '4', "2026-06-01 15:00:00", "y");
    struct {
        const char* name;
        std::string reply;
        bool taken;
        const char* said;
    } cases[] = {
        {"a piece that is no entry", "garbage\t\t" + good + "\v\v\v\v", true,
         "kalvo3: a message fetch held 1 piece(s) that are no message"},
        {"one block short", good + "\v\v", false,
         "kalvo3: a message fetch reply did not split into one block per service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fetchReports = [&] {
            testing::internal::CaptureStderr();
            Reply(c.reply);
            EXPECT_EQ(FetchMessages(), c.taken);
            std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(said.find("kalvo3: a message fetch"), said.rfind("kalvo3: a message fetch"))
                << said;
            return said.find(c.said) != std::string::npos;
        };
        ClearConversations();
        EXPECT_TRUE(fetchReports());
        EXPECT_FALSE(fetchReports());
        ClearConversations();
        EXPECT_TRUE(fetchReports());
        Events();
    }
}

// Three services, whose specialists' texts hold VT VT pairs (a soft line break pasted from a
// word processor) and other separators: each message stays with its own service, and each
// service's next fetch asks from its own newest message.
TEST_F(ChatTest, VtPairsInTextsStayWithTheirService) {
    const std::string kIdC = std::string(35, 'c') + "3";
    const char* times[] = {"2026-06-01 10:00:00", "2026-06-01 11:00:00", "2026-06-01 12:00:00"};
    auto entry = [&](std::size_t service, const std::string& text) {
        return Entry(kOther, static_cast<char>('1' + service), times[service], text);
    };
    struct Case {
        const char* name;
        std::string reply;
        std::vector<std::vector<std::string>> texts; // per service
        bool skipped;
    };
    const std::string vv = "\v\v";
    const Case cases[] = {
        {"in the first service's text",
         entry(0, "line1\v\vline2") + vv + entry(1, "b") + vv + entry(2, "c") + vv,
         {{"line1\v\vline2"}, {"b"}, {"c"}},
         false},
        {"in a middle service's text",
         entry(0, "a") + vv + entry(1, "line1\v\vline2") + vv + entry(2, "c") + vv,
         {{"a"}, {"line1\v\vline2"}, {"c"}},
         false},
        {"in the last service's text, after an empty block",
         vv + entry(1, "b") + vv + entry(2, "line1\v\vline2\v\v") + vv,
         {{}, {"b"}, {"line1\v\vline2\v\v"}},
         false},
        {"at the start of a text and alone",
         entry(0, "\v\vline") + vv + entry(1, "\v\v") + vv + entry(2, "\v\v\v") + vv,
         {{"\v\vline"}, {"\v\v"}, {"\v\v\v"}},
         false},
        {"a text ending in VT",
         entry(0, "a\v") + vv + entry(1, "b\v") + vv + entry(2, "\v") + vv,
         {{"a\v"}, {"b\v"}, {"\v"}},
         false},
        {"a tab pair then VT VT in a text, no head after them",
         entry(0, "a") + vv + entry(1, "x\t\t\v\vy") + vv + entry(2, "x\t\t\v\vy") + vv,
         {{"a"}, {"x\t\t\v\vy"}, {"x\t\t\v\vy"}},
         false},
        {"stray bytes after a block's last tab pair",
         entry(0, "a") + "stray" + vv + entry(1, "b") + "\v" + vv + entry(2, "c") + "z" + vv,
         {{"a"}, {"b"}, {"c"}},
         true},
        {"junk before the first block's first entry",
         "junk\t\t" + entry(0, "a") + vv + entry(1, "b") + vv + entry(2, "c") + vv,
         {{"a"}, {"b"}, {"c"}},
         true},
        // One entry whose date does not exist heads a later block: that entry alone is lost.
        {"an undated entry alone in a middle block",
         entry(0, "a") + vv + Entry(kOther, '9', "0000-00-00 00:00:00", "undated") + vv +
             entry(2, "c") + vv,
         {{"a"}, {}, {"c"}},
         true},
        {"an undated entry heading the last block",
         vv + entry(1, "b") + vv + Entry(kOther, '9', "0000-00-00 00:00:00", "undated\v\v") +
             entry(2, "c") + vv,
         {{}, {"b"}, {"c"}},
         true},
        {"a line end after the last block",
         entry(0, "a") + vv + entry(1, "b") + vv + entry(2, "c") + vv + "\r\n",
         {{"a"}, {"b"}, {"c"}},
         false},
        {"a line end after an empty last block",
         entry(0, "a") + vv + vv + vv + "\r\n",
         {{"a"}, {}, {}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearConversations();
        {
            std::lock_guard lock(ServicesLock);
            Services.resize(3);
            Services[2].IDSrvc = kIdC;
            for (service& s : Services) {
                s.mess.clear();
                s.UnSeenMess = false;
            }
        }
        Reply(c.reply);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(FetchMessages());
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("kalvo3: a message fetch") !=
                      std::string::npos,
                  c.skipped);
        std::string expectedSince;
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            auto svc = Service(i);
            std::vector<std::string> texts;
            for (const TMess& m : svc.mess)
                if (!m.Name.empty()) texts.push_back(m.Text);
            EXPECT_EQ(texts, c.texts[i]);
            EXPECT_EQ(svc.UnSeenMess, !c.texts[i].empty());
            const std::string ids[] = {kIdA, kIdB, kIdC};
            expectedSince +=
                kMe + ids[i] + (c.texts[i].empty() ? "2026-03-04 02:59:00" : times[i]) + "\\t\\t";
        }
        LastRequest();
        Reply(vv + vv + vv);
        EXPECT_FALSE(FetchMessages());
        EXPECT_EQ(LastRequest(),
                  "GETCLIENTREFUSEMESSAGESNEW:\\n\\r" + expectedSince + "\\n\\rEND.");
        Events();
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
    EXPECT_EQ(b.mess[4].MTime, "02.06.2026 0:00:01");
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

// Tabs and vertical tabs separate the fetch reply's entries: a text goes, and stays, without
// them.
TEST_F(ChatTest, TabsOfASentTextGoAsBlanks) {
    ASSERT_TRUE(
        SendChatText(0, "00000000-0000-0000-0000-000000000000", Id('7'), "a\tb\t\tc\vd\v\v"));
    const std::string sent = Only().text;
    EXPECT_TRUE(sent.ends_with(Id('7') + "a b  c d  \\n\\rEND.")) << sent;
    EXPECT_EQ(Service(0).mess.back().Text, "a b  c d  ");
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
