// The conversation against the stand-in agent server: sending from the editor, sender names,
// the message worker's order of events, wheel and focus, and the partner's mail link.
#include "platform/CodePage.h"
#include "service/ClientUi.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "service/Transport.h"
#include "tests/service/protocol/AgentServer.h"
#include "windows/UTCLStringGrid.h"
#include "windows/U_Conversation.h"

#include <QApplication>
#include <QDesktopServices>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

const std::string kMe = "123456";
const std::string kOther = "654321";
const std::string kStranger = "777777";
// Service identifiers of 36 characters, the length Id gives message identifiers, yet equal to no
// Id result since the last character differs.
const std::string kIdA = std::string(35, 'a') + "1";
const std::string kIdB = std::string(35, 'b') + "2";
const char kFetch[] = "GETCLIENTREFUSEMESSAGESNEW";

// Stored messages and request texts are in CP1251, so expectations written as UTF-8 literals go
// through this first.
std::string Cp(const std::string& utf8) {
    return platform::Utf8ToCp1251(utf8);
}
std::string Id(char c) {
    return std::string(36, c);
}
// One message as the fetch reply lists it: sender, 36-character identifier, server time and text,
// closed by two tabs. The test replies end with four vertical tabs; an entry placed after the
// first two lands in the second service, as the unread test below shows.
std::string Entry(const std::string& sender, char id, const std::string& serverTime,
                  const std::string& text) {
    return sender + Id(id) + serverTime + text + "\t\t";
}
// A stored message with fixed local and server times; a TMess with an empty sender and a date as
// its text stands for a day header row in these tests.
TMess Row(const std::string& sender, const std::string& text, char id, bool unread = false) {
    return TMess{sender, text, "01.06.2026 10:00:00", "2026-06-01 13:00:00", Id(id), unread};
}

class ConversationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AgentScriptURL = server.AgentScript();
        ChatScriptURL = server.ChatScript();
        ProxySettings.set(TProxySettings{});
        SetTransportLimits(TransportLimits{});
        // Message boxes go to the recording ui, which the tests read through ui.Events().
        SetClientUi(&ui);
        AgentID.set(kMe);
        ConnectionID.set("conn-1");
        TUserProfile me;
        me.Surname = Cp("Сидоров");
        me.GivenName = Cp("Сидор");
        UserProfile.set(me);
        ServerTimeShift = 0.125;
        MessagesLoading = false;
        // Both caches are emptied, so each test starts as on a fresh login with no sender names
        // known.
        ClearAbonents();
        ClearConversations();
        {
            // Services is shared with the message worker's thread, so it is changed only under
            // ServicesLock; SetMess below takes the same lock.
            std::lock_guard lock(ServicesLock);
            Services.assign(2, service{});
            Services[0].IDSrvc = kIdA;
            Services[1].IDSrvc = kIdB;
            ServicesCount = 2;
        }
        CurrentService = 0;
        // Tests that start over set PreviousService back to this same value before calling
        // ShowServiceDialog.
        PreviousService = -3;

        window.resize(600, 400);
        auto* layout = new QVBoxLayout(&window);
        grid = new TCLStringGrid(&window);
        editor = new QTextEdit(&window);
        layout->addWidget(grid, 1);
        layout->addWidget(editor);
        conversation = std::make_unique<TConversation>(grid, editor, nullptr);
        // Each hook appends a word to events, so tests can check both which hooks fired and in
        // what order.
        conversation->Hooks.SetTimerEnabled = [this](bool on) {
            events.push_back(on ? "timer on" : "timer off");
        };
        conversation->Hooks.Loaded = [this] { events.push_back("loaded"); };
        conversation->Hooks.UnseenMessages = [this] { events.push_back("unseen"); };
        conversation->Hooks.NameArrived = [this](const std::string& n) {
            events.push_back("name " + n);
        };
    }
    // The conversation goes before the client ui is unset, so whatever it reports while being
    // destroyed still reaches the recording ui.
    void TearDown() override {
        conversation.reset();
        SetClientUi(nullptr);
    }

    void SetMess(std::size_t i, std::vector<TMess> mess) {
        std::lock_guard lock(ServicesLock);
        Services[i].mess = std::move(mess);
    }
    // A copy taken through CopyServices, so checks read a snapshot of the list; at throws for an
    // index past the end.
    service Service(std::size_t i) { return CopyServices().at(i); }
    std::vector<agentserver::Request> Requests(const std::string& keyword) {
        std::vector<agentserver::Request> out;
        for (auto& r : server.Requests())
            if (r.keyword == keyword) out.push_back(r);
        return out;
    }
    // qWaitFor processes events while it polls for up to 20 seconds, so results queued by the
    // worker can arrive and add to events.
    bool WaitForEvent(const std::string& e, int ms = 20000) {
        return QTest::qWaitFor(
            [&] { return std::find(events.begin(), events.end(), e) != events.end(); }, ms);
    }
    bool WaitForRequest(const std::string& keyword, std::size_t count = 1) {
        return QTest::qWaitFor([&] { return Requests(keyword).size() >= count; }, 20000);
    }
    // Column 0 holds the sender's name and column 1 the text; this reads the bottom row.
    QString LastCell(int col) { return grid->Cells(col, grid->RowCount() - 1); }
    // Key events with the text itself: QTest spells only ASCII.
    void Type(const QString& text) {
        editor->setFocus();
        for (QChar c : text) {
            // Key code 0 with the character as the event's text, which the editor inserts.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(editor, &press);
        }
    }

    agentserver::Server server;
    TRecordingUi ui;
    QWidget window;
    TCLStringGrid* grid = nullptr;
    QTextEdit* editor = nullptr;
    // Declared after window, so even without TearDown it would be destroyed before the widgets it
    // points at.
    std::unique_ptr<TConversation> conversation;
    std::vector<std::string> events;
};

TEST_F(ConversationTest, EnterSendsTheTextAsTheServerTakesItAndShowsTheOwnRow) {
    server.Set("SENDCHATMESSAGE", "SENDMESSAGE: SUCCESS");
    // A day header and one partner row already on screen, so the sent text must become a new last
    // row.
    SetMess(0, {TMess{"", "01.06.2026", "", "", "", false}, Row(kOther, "A", '1')});
    conversation->ShowServiceDialog();
    Type(QStringLiteral("Вопрос"));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
    Type(QStringLiteral("два"));
    EXPECT_TRUE(server.Requests().empty()) << "Shift+Enter only breaks the line";
    QTest::keyClick(editor, Qt::Key_Return);

    auto sent = Requests("SENDCHATMESSAGE");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].script, "chat2.php");
    // The C++ escapes make a literal backslash-n backslash-r pair, not control characters; then
    // come the agent ID twice, the current service's identifier and the all-zero parent
    // identifier.
    const std::string head =
        "SENDCHATMESSAGE:\\n\\r" + kMe + kMe + kIdA + "00000000-0000-0000-0000-000000000000";
    // The editor's line break goes to the server as CR LF.
    const std::string tail = Cp("Вопрос\r\nдва") + "\\n\\rEND.";
    // The length check pins the new identifier to exactly 36 characters between head and tail, so
    // the substr comparisons below cover the whole text.
    ASSERT_EQ(sent[0].text.size(), head.size() + 36 + tail.size());
    EXPECT_EQ(sent[0].text.substr(0, head.size()), head);
    EXPECT_EQ(sent[0].text.substr(head.size() + 36), tail);
    // The message identifier is made per send, so it is read back from the request and checked
    // only for lowercase GUID form.
    const QString guid = QString::fromStdString(sent[0].text.substr(head.size(), 36));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(guid)
                    .hasMatch())
        << guid.toStdString();

    EXPECT_TRUE(editor->toPlainText().isEmpty());
    // The own row shows the text with a plain newline, and as sender the profile's surname and
    // given name joined by a space.
    EXPECT_EQ(LastCell(1), QStringLiteral("Вопрос\nдва"));
    EXPECT_EQ(LastCell(0), QStringLiteral("Сидоров Сидор"));
    auto mess = Service(0).mess;
    ASSERT_FALSE(mess.empty());
    // The stored row carries the identifier that went to the server.
    EXPECT_EQ(mess.back().IDmess, guid.toStdString());
    // A successful send shows no message box.
    EXPECT_TRUE(ui.Events().empty());
}

// For a refusal and for the network failure case, the request goes out once, the text stays in the
// editor, nothing is stored, and the last message box is the matching error.
TEST_F(ConversationTest, AMessageTheServerDidNotTakeStaysInTheEditor) {
    struct {
        const char* name;
        agentserver::Reply reply;
        std::string event;
    } cases[] = {
        {"refused", {"SENDMESSAGE: FAIL"}, "ShowMessage:" + Cp("Сообщение не отправлено")},
        {"network failure",
         {"", 0, 500},
         "ShowMessage:" + Cp("Ошибка соединения с сервером агента")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("SENDCHATMESSAGE", c.reply);
        editor->setPlainText(QStringLiteral("Важный вопрос"));
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_Return);
        EXPECT_EQ(Requests("SENDCHATMESSAGE").size(), 1u);
        EXPECT_EQ(editor->toPlainText(), QStringLiteral("Важный вопрос"));
        EXPECT_TRUE(Service(0).mess.empty());
        auto shown = ui.Events();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), c.event);
        // Recorded boxes and requests are cleared so the next case counts only its own.
        ui.ClearEvents();
        server.ClearRequests();
    }
}

// Empty, spaces only, newlines only, and text equal to the placeholder all count as blank: neither
// Return nor MessBtnClick sends, and MessBtnClick reports false.
TEST_F(ConversationTest, BlankTextIsNeverSent) {
    server.Set("SENDCHATMESSAGE", "SENDMESSAGE: SUCCESS");
    for (const QString& text :
         {QString(), QStringLiteral("   "), QStringLiteral("\n \n"), kEditorPlaceholder}) {
        SCOPED_TRACE(text.toStdString());
        editor->setPlainText(text);
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_Return);
        EXPECT_FALSE(conversation->MessBtnClick());
    }
    EXPECT_TRUE(server.Requests().empty());
}

// Rows are header, other, own, header, other, stranger. The own name comes from the profile
// without a request, header rows keep an empty sender cell, and one GETNAME per sender covers
// every row, service and redraw until the caches are cleared.
TEST_F(ConversationTest, EachSenderIsLookedUpOncePerLoginAndDayHeadersNever) {
    SetMess(0, {TMess{"", "01.06.2026", "", "", "", false}, Row(kOther, "a", '1'),
                Row(kMe, "b", '2'), TMess{"", "02.06.2026", "", "", "", false},
                Row(kOther, "c", '3'), Row(kStranger, "d", '4')});
    conversation->ShowServiceDialog();
    // Shown by number while the names are asked for.
    EXPECT_EQ(grid->Cells(0, 1), QString::fromStdString(kOther));
    EXPECT_EQ(grid->Cells(0, 2), QStringLiteral("Сидоров Сидор"));
    EXPECT_EQ(grid->Cells(0, 0), QString());
    ASSERT_TRUE(WaitForEvent("name " + kOther));
    ASSERT_TRUE(WaitForEvent("name " + kStranger));
    EXPECT_EQ(grid->Cells(0, 1), QStringLiteral("Иванов Иван"));
    EXPECT_EQ(grid->Cells(0, 4), QStringLiteral("Иванов Иван"));

    // Another service with the same sender, and back: nothing asked again.
    SetMess(1, {Row(kOther, "e", '5')});
    CurrentService = 1;
    conversation->ShowServiceDialog();
    EXPECT_EQ(grid->Cells(0, 0), QStringLiteral("Иванов Иван"));
    CurrentService = 0;
    conversation->ShowServiceDialog();
    // Lets any pending work post its request before the requests are counted.
    QTest::qWait(0);
    auto asked = Requests("GETNAME");
    ASSERT_EQ(asked.size(), 2u);
    std::vector<std::string> texts = {asked[0].text, asked[1].text};
    // The two lookups may reach the server in either order, so the texts are sorted before
    // comparing.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts[0], "GETNAME:\\n\\r" + kOther + "\\n\\rEND.");
    EXPECT_EQ(texts[1], "GETNAME:\\n\\r" + kStranger + "\\n\\rEND.");

    // A new login asks again.
    ClearAbonents();
    ClearConversations();
    SetMess(0, {Row(kOther, "f", '6')});
    PreviousService = -3;
    events.clear();
    conversation->ShowServiceDialog();
    ASSERT_TRUE(WaitForEvent("name " + kOther));
    EXPECT_EQ(Requests("GETNAME").size(), 3u);
}

// A lookup that ends in an error reply, an unreadable reply or the network failure case still
// fires NameArrived, leaves the number in the cell and is never retried, however often the dialog
// is redrawn.
TEST_F(ConversationTest, ASenderTheServerDoesNotKnowStaysANumberAndIsNotAskedAgain) {
    struct {
        const char* name;
        agentserver::Reply reply;
    } cases[] = {{"error", {"ERROR:\n\r4\n\rEND."}},
                 {"unreadable", {"garbage"}},
                 {"network failure", {"", 0, 500}}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("GETNAME", c.reply);
        ClearAbonents();
        ClearConversations();
        server.ClearRequests();
        events.clear();
        SetMess(0, {Row(kStranger, "a", '1')});
        PreviousService = -3;
        conversation->ShowServiceDialog();
        ASSERT_TRUE(WaitForEvent("name " + kStranger));
        EXPECT_EQ(grid->Cells(0, 0), QString::fromStdString(kStranger));
        for (int i = 0; i < 3; ++i) {
            PreviousService = -3;
            conversation->ShowServiceDialog();
        }
        QTest::qWait(0);
        EXPECT_EQ(Requests("GETNAME").size(), 1u);
        EXPECT_EQ(grid->Cells(0, 0), QString::fromStdString(kStranger));
        // Looked up in the background: no box for a name.
        EXPECT_TRUE(ui.Events().empty());
    }
}

// The timer's ticks and the fetch's end are events: while a fetch runs, a tick only keeps the
// timer off, and the timer is started anew when the fetch has been handed over.
TEST_F(ConversationTest, OneFetchAtATimeAndTheNextIsDueOnlyAfterItEnded) {
    // The second Reply field holds the answer back, keeping the fetch in flight while the further
    // ticks arrive.
    server.Set(kFetch, agentserver::Reply{"\v\v\v\v", 1500});
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForRequest(kFetch));
    conversation->MessTimerTimer();
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForEvent("loaded"));
    // Four timer offs and a single request: the ticks during the fetch change nothing else, and
    // timer on comes once, just before loaded.
    EXPECT_EQ(events, (std::vector<std::string>{"timer off", "timer off", "timer off", "timer off",
                                                "timer on", "loaded"}));
    EXPECT_EQ(Requests(kFetch).size(), 1u);

    events.clear();
    // Once the first fetch has ended, a tick starts the next one.
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForEvent("loaded"));
    EXPECT_EQ(Requests(kFetch).size(), 2u);
}

// A send while a fetch is in flight: after the merge, the own message and the fetched one are each
// stored once and shown once.
TEST_F(ConversationTest, AMessageSentDuringAFetchSurvivesItsMerge) {
    SetMess(0, {TMess{"", "01.06.2026", "", "", "", false}, Row(kOther, "A", '1')});
    CurrentService = 0;
    conversation->ShowServiceDialog();
    server.Set("SENDCHATMESSAGE", "SENDMESSAGE: SUCCESS");
    server.Set(kFetch, agentserver::Reply{
                           Entry(kOther, '2', "2026-06-01 14:00:00", "D") + "\v\v\v\v", 1500});
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForRequest(kFetch));
    editor->setPlainText(QStringLiteral("Моё"));
    // MessBtnClick reports whether it sent the text, as the blank-text test also checks.
    ASSERT_TRUE(conversation->MessBtnClick());
    ASSERT_TRUE(WaitForEvent("loaded"));

    std::vector<std::string> texts;
    for (const TMess& m : Service(0).mess)
        texts.push_back(m.Text);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), Cp("Моё")), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "D"), 1);
    std::vector<QString> shown;
    for (int r = 0; r < grid->RowCount(); ++r)
        shown.push_back(grid->Cells(1, r));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), QStringLiteral("Моё")), 1);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), QStringLiteral("D")), 1);
}

// The fetch that the send overlapped already brings the server's copy of the message: it is
// shown once, as the server's, with no day header of its own left behind.
TEST_F(ConversationTest, AnOwnMessageEchoedByTheFetchItsSendOverlappedShowsOnce) {
    SetMess(0, {TMess{"", "01.06.2026", "", "", "", false}, Row(kOther, "A", '1')});
    conversation->ShowServiceDialog();
    server.Set("SENDCHATMESSAGE", "SENDMESSAGE: SUCCESS");
    server.Set(kFetch, agentserver::Reply{Entry(kOther, '2', "2026-06-01 14:00:00", "D") +
                                              Entry(kMe, '9', "2026-06-01 14:01:00", Cp("Моё")) +
                                              "\v\v\v\v",
                                          1500});
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForRequest(kFetch));
    // The send as the button makes it, with an identifier the test knows.
    ASSERT_TRUE(SendChatText(0, kZeroParentID, Id('9'), Cp("Моё")));
    // A redraw while the fetch is still in flight, before the echo is merged.
    conversation->ShowServiceDialog();
    ASSERT_TRUE(WaitForEvent("loaded"));

    const auto a = Service(0);
    std::vector<std::string> texts;
    for (const TMess& m : a.mess)
        texts.push_back(m.Text);
    // The echo with the same identifier replaces the local copy instead of adding a row, and no
    // second day header appears.
    EXPECT_EQ(texts, (std::vector<std::string>{"01.06.2026", "A", "D", Cp("Моё")}));
    // The kept row has the server time from the fetch, so it is the server's copy.
    EXPECT_EQ(a.mess.back().STime, "2026-06-01 14:01:00");
    std::vector<QString> shown;
    for (int r = 0; r < grid->RowCount(); ++r)
        shown.push_back(grid->Cells(1, r));
    EXPECT_EQ(shown, (std::vector<QString>{QStringLiteral("01.06.2026"), QStringLiteral("A"),
                                           QStringLiteral("D"), QStringLiteral("Моё")}));
}

// A reconnect logs in anew: the conversations are emptied and their history fetched again,
// which may begin later than the one on screen. The grid then shows exactly the new history,
// and unread marks sit on the rows that hold them.
TEST_F(ConversationTest, AfterAReconnectTheConversationIsDrawnAnew) {
    auto message = [](int i, bool unread) {
        const std::string hh = std::to_string(10 + i);
        return TMess{kOther,
                     "m" + std::to_string(i),
                     "01.06.2026 " + hh + ":00:00",
                     "2026-06-01 " + hh + ":00:00",
                     Id(static_cast<char>('0' + i)),
                     unread};
    };
    // Header plus m0 to m5, with only m4 unread: seven rows.
    std::vector<TMess> before{TMess{"", "01.06.2026", "", "", "", false}};
    for (int i = 0; i <= 5; ++i)
        before.push_back(message(i, i == 4));
    SetMess(0, before);
    conversation->ShowServiceDialog();
    ASSERT_EQ(grid->RowCount(), 7);

    // The new session's history no longer reaches back to m0 and m1.
    ClearConversations();
    // Marks the next fetch as the history load, which the failure test below also relies on.
    MessagesLoading = true;
    std::string history;
    for (int i = 2; i <= 8; ++i)
        history +=
            Entry(kOther, static_cast<char>('0' + i),
                  "2026-06-01 " + std::to_string(13 + i) + ":00:00", "m" + std::to_string(i));
    server.Set(kFetch, history + "\v\v\v\v");
    conversation->StartMessagesThread();
    ASSERT_TRUE(WaitForEvent("loaded"));
    auto shown = [&] {
        std::vector<QString> texts;
        for (int r = 0; r < grid->RowCount(); ++r)
            texts.push_back(grid->Cells(1, r));
        return texts;
    };
    std::vector<QString> expected{QStringLiteral("01.06.2026")};
    for (int i = 2; i <= 8; ++i)
        expected.push_back(QStringLiteral("m%1").arg(i));
    // m0 and m1 are gone and no row of the old grid is left over.
    EXPECT_EQ(shown(), expected);
    for (int r = 1; r < grid->RowCount(); ++r)
        EXPECT_EQ(grid->CellFontColor(0, r), kOtherNameColor) << "row " << r;

    // News after the history: one unread row, at the end.
    events.clear();
    server.Set(kFetch, Entry(kOther, '9', "2026-06-01 22:00:00", "m9") + "\v\v\v\v");
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForEvent("loaded"));
    expected.push_back(QStringLiteral("m9"));
    EXPECT_EQ(shown(), expected);
    // Only the new last row, m9, gets the unread colour.
    for (int r = 1; r < grid->RowCount(); ++r)
        EXPECT_EQ(grid->CellFontColor(0, r),
                  r == grid->RowCount() - 1 ? kUnreadNameColor : kOtherNameColor)
            << "row " << r;
}

TEST_F(ConversationTest, LogOutDuringAFetchEndsItWithoutWaitingAndMergesNothing) {
    SetMess(0, {Row(kOther, "A", '1')});
    // Longer than the test may take: a log-out that waited for it would time the test out.
    server.Set(kFetch, agentserver::Reply{
                           Entry(kOther, '2', "2026-06-01 14:00:00", "D") + "\v\v\v\v", 600000});
    conversation->StartMessagesThread();
    ASSERT_TRUE(WaitForRequest(kFetch));
    // StopMessagesThread returns with the worker no longer in flight, though the server has not
    // answered yet.
    conversation->StopMessagesThread();
    EXPECT_FALSE(conversation->Worker().InFlight());
    QTest::qWait(0);
    // After the event loop has run once, only the timer off is recorded: no loaded, and the
    // service still holds its single message.
    EXPECT_EQ(events, std::vector<std::string>{"timer off"});
    EXPECT_EQ(Service(0).mess.size(), 1u);
}

// A first fetch that fails leaves the history to the next one, which marks nothing unread.
TEST_F(ConversationTest, HistoryIsNeverNewsEvenWhenTheFirstFetchFailed) {
    // History load pending, and the first fetch fails.
    MessagesLoading = true;
    server.Set(kFetch, agentserver::Reply{"", 0, 500});
    conversation->StartMessagesThread();
    // Even after a failure the timer is started again, and the history flag stays set for the next
    // fetch.
    ASSERT_TRUE(WaitForEvent("timer on"));
    EXPECT_TRUE(MessagesLoading.load());

    events.clear();
    server.Set(kFetch, Entry(kOther, '1', "2026-06-01 13:00:00", "old") + "\v\v\v\v");
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForEvent("loaded"));
    // The successful fetch clears the flag, and its message is neither unread nor counted as
    // unseen.
    EXPECT_FALSE(MessagesLoading.load());
    auto a = Service(0);
    ASSERT_EQ(a.mess.size(), 2u);
    EXPECT_FALSE(a.mess[1].UnRead);
    EXPECT_FALSE(a.UnSeenMess);

    events.clear();
    // The entry after the first two vertical tabs lands in the second service, which, now that the
    // history is loaded, becomes unseen and fires the UnseenMessages hook.
    server.Set(kFetch, "\v\v" + Entry(kOther, '2', "2026-06-01 14:00:00", "new") + "\v\v");
    conversation->MessTimerTimer();
    ASSERT_TRUE(WaitForEvent("loaded"));
    EXPECT_TRUE(Service(1).UnSeenMess);
    EXPECT_NE(std::find(events.begin(), events.end(), "unseen"), events.end());
}

TEST_F(ConversationTest, TheWheelOverTheGridScrollsRowsAndLeavesTheFocusInTheEditor) {
    std::vector<TMess> mess;
    for (int i = 0; i < 60; ++i)
        mess.push_back(Row(kOther, "m" + std::to_string(i), static_cast<char>('A' + i % 26)));
    SetMess(0, mess);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    conversation->ShowServiceDialog();
    // After drawing, the grid is scrolled down to its end, so the top row is well past 5.
    const int last = grid->TopRow();
    ASSERT_GT(last, 5);
    grid->SetTopRow(3);
    window.activateWindow();
    editor->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }));

    auto wheel = [&](int delta) {
        const QPointF at(grid->viewport()->width() / 2.0, grid->viewport()->height() / 2.0);
        // Only an angle delta: 120 units is one wheel notch, and a negative value scrolls down.
        QWheelEvent e(at, grid->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(grid->viewport(), &e);
    };
    struct {
        int delta;
        int top;
    } steps[] = {{-120, 4}, {-240, 6}, {120, 5}, {60, 5}, {60, 4}};
    for (auto& s : steps) {
        wheel(s.delta);
        EXPECT_EQ(grid->TopRow(), s.top) << s.delta;
    }
    // The wheel never takes the focus from the editor.
    EXPECT_TRUE(editor->hasFocus());

    // A click on a cell selects nothing and gives the grid the focus.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
    EXPECT_TRUE(grid->hasFocus());
    EXPECT_TRUE(grid->selectedItems().isEmpty());
}

TEST_F(ConversationTest, RowsAreAsHighAsTheirWrappedTextAndFollowTheGridsWidth) {
    std::string words;
    for (int i = 0; i < 40; ++i)
        words += "word ";
    SetMess(0, {Row(kOther, "short", '1'), Row(kOther, words, '2')});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    conversation->ShowServiceDialog();
    // The text column takes the viewport width less 150 and 80 pixels, both before and after the
    // resize.
    EXPECT_EQ(grid->ColWidths(1), grid->viewport()->width() - 150 - 80);
    const int shortRow = grid->RowHeights(0);
    const int narrow = grid->RowHeights(1);
    EXPECT_GE(shortRow, 20);
    // The forty words wrap to more lines than the short text in this narrow window.
    EXPECT_GT(narrow, shortRow);

    window.resize(1400, 400);
    // The resize reaches the grid through the event loop, so the test waits for the wider column.
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->ColWidths(1) > 900; }));
    EXPECT_EQ(grid->ColWidths(1), grid->viewport()->width() - 150 - 80);
    // Wider column, fewer wrapped lines; the short row is unaffected.
    EXPECT_LT(grid->RowHeights(1), narrow);
    EXPECT_EQ(grid->RowHeights(0), shortRow);
}

// The placeholder is set while the editor is empty and unfocused, and cleared while it has the
// focus, without any text being put in.
TEST_F(ConversationTest, ThePlaceholderShowsOnlyOnAnEmptyEditorWithoutTheFocus) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    grid->setFocus();
    EXPECT_EQ(editor->placeholderText(), kEditorPlaceholder);
    editor->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }));
    EXPECT_TRUE(editor->placeholderText().isEmpty());
    EXPECT_TRUE(editor->toPlainText().isEmpty());
    grid->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->hasFocus(); }));
    EXPECT_EQ(editor->placeholderText(), kEditorPlaceholder);
}

// QDesktopServices calls the handler's slot by name, which needs Q_OBJECT and the moc output
// included at the end of the file.
class MailRecorder : public QObject {
    Q_OBJECT
  public:
    std::vector<QUrl> urls;
  public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// Reserved characters in the address are percent-encoded into the mailto path, so whatever it
// holds, the URL keeps the mailto scheme and exactly one query item, the subject.
TEST(PartnerMailTest, TheAddressAndSubjectAreEncodedAndTheSchemeIsMailto) {
    struct {
        QString email;
        QString login;
        QByteArray encoded;
    } cases[] = {
        {"partner@example.invalid", "12345",
         "mailto:partner@example.invalid?subject=%D0%9F%D0%B8%D1%81%D1%8C%D0%BC%D0%BE%20%D0%BE%"
         "D1%82%20%D0%B0%D0%B1%D0%BE%D0%BD%D0%B5%D0%BD%D1%82%D0%B0%2012345"},
        {"a@b.invalid?cc=x@y.invalid&body=hi", "1",
         "mailto:a@b.invalid%3Fcc%3Dx@y.invalid%26body%3Dhi?subject="},
        {"a@b.invalid\r\nBcc: c@d.invalid", "1", "mailto:a@b.invalid%0D%0ABcc%3A%20c@d.invalid?"},
        {"file:///etc/passwd", "1", "mailto:file%3A%2F%2F%2Fetc%2Fpasswd?"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.email.toStdString());
        const QUrl url = PartnerMailUrl(c.email, c.login);
        ASSERT_TRUE(url.isValid());
        EXPECT_EQ(url.scheme(), "mailto");
        // Only the beginning is compared, since the later cases spell out the address part alone.
        EXPECT_TRUE(url.toEncoded().startsWith(c.encoded)) << url.toEncoded().toStdString();
        const QUrlQuery query(url);
        ASSERT_EQ(query.queryItems().size(), 1);
        EXPECT_EQ(query.queryItems().front().first, "subject");
        // Decoded, the subject is a fixed text followed by the login.
        EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded),
                  QStringLiteral("Письмо от абонента ") + c.login);
    }
}

TEST_F(ConversationTest, TheMailLinkOpensTheMailHandlerOnThePartnersAddress) {
    MailRecorder recorder;
    // Registered before the click so opening the link reaches the recorder instead of a mail
    // client; it is unset before the asserts, so a failing assert cannot leave it in place.
    QDesktopServices::setUrlHandler("mailto", &recorder, "open");
    TPartnerInfo partner;
    partner.EMail = "partner@example.invalid";
    PartnerInfo.set(partner);
    LoginID.set("12345");
    // The link is built from the stored partner's e-mail and the login, the same pair passed to
    // PartnerMailUrl below.
    conversation->PartnerMailLbClick();
    QDesktopServices::unsetUrlHandler("mailto");
    ASSERT_EQ(recorder.urls.size(), 1u);
    EXPECT_EQ(recorder.urls[0],
              PartnerMailUrl(QStringLiteral("partner@example.invalid"), QStringLiteral("12345")));
}

} // namespace

#include "ConversationTest.moc"
