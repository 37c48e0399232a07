// The call frame: its views, the presence it reports, the talk time and the call-state button.
#include "CallFrameSupport.h"
#include "ImageButtons.h"
#include "U_MainGlobals.h"
#include "platform/Clock.h"

#include <QTest>
#include <functional>
#include <memory>

using namespace callframe;

namespace {

QColor ShownStripColour(TCallFrame& f) {
    return f.CallStatusLb->grab().toImage().pixelColor(3, 3);
}

class CallFrameTest : public WithAgentServer {
  protected:
    // Each test starts from a fresh frame with its button and a recorder bound to its hooks; the
    // cases call MakeFrame again so that one case's state never leaks into the next.
    void SetUp() override {
        WithAgentServer::SetUp();
        MakeFrame();
    }
    // A frame with the call-state button on it, as the floating window makes them.
    void MakeFrame() {
        // The global is cleared before the old frame is replaced, so it never names a button whose
        // parent frame is being destroyed by the assignment below.
        CallStateBtn = nullptr;
        frame = std::make_unique<TCallFrame>();
        // The button asks the frame for its CallState through this lambda each time it needs it,
        // and is parented to the frame, so the two go away together.
        button = new TExImage([f = frame.get()] { return f->CallState; }, frame.get());
        // Autosize is off so the fixed 90×90 geometry holds; the tests click and press at (45,
        // 45), the button's centre.
        button->SetAutoSize(false);
        button->setGeometry(81, 4, 90, 90);
        // The picture numbers 0 to 7 that the tests expect from Picture() are positions in the
        // frame's ImageList3.
        button->SetImages(frame->ImageList3);
        // The handlers capture the raw frame pointer; that holds because the button dies with the
        // frame it points at.
        button->OnClick = [f = frame.get()] { f->CallStateBtnClick(); };
        button->OnMouseDown = [f = frame.get()](Qt::MouseButton b, QPoint) {
            f->CallStateBtnMouseDown(b);
        };
        button->OnMouseUp = [f = frame.get()](Qt::MouseButton b, QPoint) {
            f->CallStateBtnMouseUp(b);
        };
        CallStateBtn = button;
        // The recorder is emptied before Bind replaces the frame's hooks. The hooks capture this
        // member, so the frame must be gone before rec is, which TearDown sees to.
        rec = Recorder{};
        rec.Bind(*frame);
    }
    void TearDown() override {
        CallStateBtn = nullptr;
        // The frame is reset explicitly because rec is declared after it and would otherwise be
        // destroyed first, leaving the frame's hooks pointing at a dead recorder.
        frame.reset();
        WithAgentServer::TearDown();
    }

    std::unique_ptr<TCallFrame> frame;
    TExImage* button = nullptr;
    Recorder rec;
};

// One SetFrameView case. before prepares the SIP answer or an earlier view; calls is the exact
// hook order expected; posted lists the presence states the server should get; picture -1 means
// the primed picture 7 must stay.
struct ViewCase {
    const char* name;
    std::function<void(TCallFrame&, Recorder&)> before;
    int view;
    QString text;
    QColor colour;
    std::vector<std::string> calls;
    int picture; // -1: the picture of before stays
    QString hint;
    std::vector<std::string> posted;
    int callState;
};

// Each case measures only what one SetFrameView does: everything recorded or posted while
// preparing is thrown away first.
TEST_F(CallFrameTest, EachViewShowsItsTextColourIconAndCallsInOrder) {
    const QColor offline(163, 186, 205), amber(249, 179, 12), green(32, 184, 2), away(255, 116, 4),
        busy(255, 1, 1);
    // The SIP hook returns this answer: number 700100, an outgoing call, service S1.
    auto outgoing = [](TCallFrame&, Recorder& r) { r.sip = {"700100", "", ctOUT, "S1"}; };
    // In the table, presence 0, 1 and 2 lead to posted states "1", "3" and "2" and to tray
    // pictures Ic3:4, Ic3:2 and Ic3:6.
    auto presence = [](std::uint8_t p) {
        return [p](TCallFrame&, Recorder&) { PartnerPresence = p; };
    };
    // In the two out-of-range views no hook fires, and the text, CallState -1 and picture stay as
    // the preceding SetFrameView(-1) left them.
    const std::vector<ViewCase> cases = {
        {"offline",
         nullptr,
         -2,
         "Связь недоступна",
         offline,
         {"DelayBar:hidden", "Ic3:0", "MessBtn:0", "SetCallBtnView:-1"},
         0,
         "",
         {},
         -2},
        {"connecting",
         nullptr,
         -1,
         "Соединение с сервером",
         amber,
         {"DelayBar:hidden", "SetCallBtnView:-1"},
         0,
         "Нажмите для отмены",
         {},
         -1},
        {"idle online",
         presence(0),
         0,
         "В сети",
         green,
         {"DelayBar:hidden", "SetCallBtnView:0", "Ic3:4", "MessBtn:1", "SetCallBtnView:0"},
         4,
         "Нажмите для выбора сервисов",
         {"1"},
         0},
        {"idle away",
         presence(1),
         0,
         "Отошел",
         away,
         {"DelayBar:hidden", "SetCallBtnView:0", "Ic3:2", "MessBtn:1", "SetCallBtnView:0"},
         4,
         "Нажмите для выбора сервисов",
         {"3"},
         0},
        {"idle busy",
         presence(2),
         0,
         "Занят",
         busy,
         {"DelayBar:hidden", "SetCallBtnView:0", "Ic3:6", "MessBtn:1", "SetCallBtnView:0"},
         4,
         "Нажмите для выбора сервисов",
         {"2"},
         0},
        {"dialling", outgoing, 1, "Соединяю с 700100", amber, {"DelayBar:hidden"}, -1, "", {}, 1},
        {"talking out",
         outgoing,
         2,
         "Разговор с 700100",
         green,
         {"DelayBar:shown", "CallTimeLb:00:00", "SetCallBtnView:2"},
         -1,
         "",
         {},
         2},
        {"talking in",
         [](TCallFrame&, Recorder& r) {
             // For an incoming call the shown number, 500200, is the user part of the SIP URI in
             // the second field, not the first field's 700100.
             r.sip = {"700100", "\"Иван\" <sip:500200@10.0.0.1:15656>;tag=9", ctIN, "S1"};
         },
         2,
         "Разговор с 500200",
         green,
         {"DelayBar:shown", "CallTimeLb:00:00", "SetCallBtnView:2"},
         -1,
         "",
         {},
         2},
        {"failed keeps the caller's text",
         [](TCallFrame& f, Recorder& r) {
             r.sip = {"700100", "", ctOUT, "S1"};
             // The failed view is entered from dialling, and the text the caller puts on the strip
             // is the one that view must keep.
             f.SetFrameView(1);
             f.CallStatusLb->setText("Номер временно недоступен");
         },
         3,
         "Номер временно недоступен",
         amber,
         {"DelayBar:hidden"},
         -1,
         "",
         {},
         3},
        {"ended",
         [](TCallFrame& f, Recorder& r) {
             r.sip = {"700100", "", ctOUT, "S1"};
             // The ended view's text is the talk's "Разговор с 700100" with "окончен" added, so
             // the talk view is entered first.
             f.SetFrameView(2);
         },
         4,
         "Разговор с 700100 окончен",
         amber,
         {"DelayBar:hidden"},
         -1,
         "",
         {},
         4},
        {"out of range above", nullptr, 5, "Соединение с сервером", amber, {}, -1, "", {}, -1},
        {"out of range below", nullptr, -3, "Соединение с сервером", amber, {}, -1, "", {}, -1},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFrame();
        frame->SetFrameView(-1); // as the windows are made
        // Picture 7 and an empty hint are primed after SetFrameView(-1), so a case that leaves
        // them alone shows 7 and "".
        button->ShowPicture(7);
        button->setToolTip("");
        PartnerPresence = 0;
        if (c.before) c.before(*frame, rec);
        // Take discards what the preparation recorded; ClearRequests does the same for what it
        // posted.
        rec.Take();
        server.ClearRequests();

        frame->SetFrameView(c.view);

        EXPECT_EQ(frame->CallStatusLb->text(), c.text);
        EXPECT_EQ(ShownStripColour(*frame), c.colour);
        EXPECT_EQ(rec.Take(), c.calls);
        EXPECT_EQ(button->Picture(), c.picture < 0 ? 7 : c.picture);
        EXPECT_EQ(button->toolTip(), c.hint);
        // PostedStates also clears the server's requests, so each case starts counting from
        // nothing.
        EXPECT_EQ(PostedStates(), c.posted);
        EXPECT_EQ(frame->CallState, c.callState);
        // The talk timer runs only in view 2, the return-to-idle timer only in views 3 and 4.
        EXPECT_EQ(frame->CallTimeTimer->Enabled(), c.view == 2);
        EXPECT_EQ(frame->CancelPhoneTimer->Enabled(), c.view == 3 || c.view == 4);
    }
}

// Both frames share one SetFrameViewBoth hook, which records whether main or floating was switched
// first.
TEST_F(CallFrameTest, StripClicksCyclePresenceOnBothFramesAndPostItOncePerFrame) {
    TCallFrame mainFrame;
    Recorder mainRec;
    mainRec.Bind(mainFrame);
    std::vector<std::string> order;
    // The main frame is always switched before the floating one.
    auto both = [&](int v) {
        order.push_back("main");
        mainFrame.SetFrameView(v);
        order.push_back("floating");
        frame->SetFrameView(v);
    };
    mainFrame.Hooks.SetFrameViewBoth = both;
    frame->Hooks.SetFrameViewBoth = both;

    // Offline and connecting ignore the click on either strip.
    for (int view : {-2, -1}) {
        SCOPED_TRACE(view);
        mainFrame.SetFrameView(view);
        frame->SetFrameView(view);
        QTest::mouseClick(frame->CallStatusLb, Qt::LeftButton);
        QTest::mouseClick(mainFrame.CallStatusLb, Qt::LeftButton);
        EXPECT_EQ(PartnerPresence, 0);
        EXPECT_TRUE(order.empty());
        EXPECT_EQ(PostedStates(), std::vector<std::string>{});
    }

    both(0);
    // Each frame posts its own state on entering idle, so one switch of both posts "1" twice.
    EXPECT_EQ(PostedStates(), (std::vector<std::string>{"1", "1"}));
    order.clear();

    struct Step {
        TCallFrame* clicked;
        int viewBefore;
        int presence;
        const char* state;
        QString text;
    };
    // Clicks cycle presence 0 → 1 → 2 → 0; the last step clicks only the floating frame while it
    // shows a call's end, yet both frames come out idle.
    const std::vector<Step> steps = {
        {frame.get(), 0, 1, "3", "Отошел"},
        {&mainFrame, 0, 2, "2", "Занят"},
        // After a call's end the frames go idle with the new presence.
        {frame.get(), 4, 0, "1", "В сети"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        if (s.viewBefore != 0) s.clicked->SetFrameView(s.viewBefore);
        QTest::mouseClick(s.clicked->CallStatusLb, Qt::LeftButton);
        EXPECT_EQ(PartnerPresence, s.presence);
        // Each idle click goes through SetFrameViewBoth exactly once, main first.
        EXPECT_EQ(order, (std::vector<std::string>{"main", "floating"}));
        order.clear();
        EXPECT_EQ(PostedStates(), (std::vector<std::string>{s.state, s.state}));
        EXPECT_EQ(mainFrame.CallStatusLb->text(), s.text);
        EXPECT_EQ(frame->CallStatusLb->text(), s.text);
        EXPECT_EQ(frame->CallState, 0);
    }
    // During a call the presence moves on and is posted once, and the call's view stays.
    rec.sip = {"700100", "", ctOUT, "S1"};
    // During a call the click does not switch the views: it moves presence on and posts once, from
    // the clicked frame only.
    for (int view : {1, 2}) {
        SCOPED_TRACE(view);
        mainFrame.SetFrameView(view);
        frame->SetFrameView(view);
        server.ClearRequests();
        const QString shown = frame->CallStatusLb->text();
        const int before = PartnerPresence;
        QTest::mouseClick(frame->CallStatusLb, Qt::LeftButton);
        // After the steps presence is 0, so the click in view 1 makes it 1 and the click in view 2
        // makes it 2.
        EXPECT_EQ(PartnerPresence, (before + 1) % 3);
        EXPECT_TRUE(order.empty());
        EXPECT_EQ(PostedStates().size(), 1u);
        EXPECT_EQ(frame->CallState, view);
        EXPECT_EQ(mainFrame.CallState, view);
        EXPECT_EQ(frame->CallStatusLb->text(), shown);
    }
    // The right button is no click.
    QTest::mouseClick(frame->CallStatusLb, Qt::RightButton);
    // Still 2 from the last in-call click: the right button changed nothing.
    EXPECT_EQ(PartnerPresence, 2);
    EXPECT_TRUE(order.empty());
}

TEST_F(CallFrameTest, TalkTimeCountsFromTheStartOfTheTalk) {
    platform::FakeClock clock;
    platform::SetClock(&clock);
    // The tick count wraps within the first second of the talk.
    const std::uint32_t start = 0xFFFFFE00u;
    // start is 2^32 − 512, so the tick count wraps 512 ms into the talk; the elapsed time is
    // counted modulo 2^32 from the talk's start.
    clock.ticks = start;
    rec.sip = {"700100", "", ctOUT, "S1"};
    frame->SetFrameView(2);
    EXPECT_EQ(rec.Take(),
              (std::vector<std::string>{"DelayBar:shown", "CallTimeLb:00:00", "SetCallBtnView:2"}));
    struct Tick {
        std::uint32_t elapsedMs;
        const char* shown;
        int hours;
    };
    // Ticks come late or are lost: each shows the time from the start all the same.
    const std::vector<Tick> ticks = {
        {999, "00:00", 0},
        {1000, "00:01", 0},
        {61500, "01:01", 0},
        {3599000, "59:59", 0},
        {3600000, "00:00", 1},
        {3661000, "01:01", 1},
        {86400000 + 5000, "00:05", 0},
    };
    for (const Tick& t : ticks) {
        SCOPED_TRACE(t.shown);
        // The time is shown as minutes:seconds of whole elapsed seconds, hours kept apart: 999 ms
        // shows 00:00, 61500 ms is 61 s, so 01:01, 3600000 ms is 00:00 with hours 1, and 24 h 5 s
        // shows 00:05 with hours back at 0.
        clock.ticks = start + t.elapsedMs;
        frame->CallTimeTimerTimer();
        EXPECT_EQ(rec.Take(), std::vector<std::string>{std::string("CallTimeLb:") + t.shown});
        EXPECT_EQ(frame->hours, t.hours);
    }
    // A new talk starts from nothing again.
    clock.ticks += 12345;
    // Entering the talk again takes the current tick count as the new start, so a tick at once
    // shows 00:00.
    frame->SetFrameView(2);
    frame->CallTimeTimerTimer();
    EXPECT_EQ(rec.Take().back(), "CallTimeLb:00:00");
    frame->SetFrameView(4);
    EXPECT_FALSE(frame->CallTimeTimer->Enabled());
}

// SetFrameViewBoth is counted only to show that the return to idle after a call never goes through
// it.
TEST_F(CallFrameTest, AfterACallTheFrameReturnsToIdleByItsTimerOrAClick) {
    rec.sip = {"700100", "", ctOUT, "S1"};
    int bothCalls = 0;
    frame->Hooks.SetFrameViewBoth = [&](int) { ++bothCalls; };
    struct Case {
        int view;
        bool click;
    };
    for (const Case& c : {Case{3, false}, Case{4, false}, Case{3, true}, Case{4, true}}) {
        // The trace encodes the case as view × 10 + click, so 31 is a failed call ended by a
        // click.
        SCOPED_TRACE(c.view * 10 + c.click);
        // The talk view comes first so that each end view follows a call.
        frame->SetFrameView(2);
        frame->SetFrameView(c.view);
        ASSERT_TRUE(frame->CancelPhoneTimer->Enabled());
        server.ClearRequests();
        rec.Take();
        if (c.click)
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(45, 45));
        else
            frame->CancelPhoneTimer->OnTimer()();
        EXPECT_EQ(frame->CallState, 0);
        EXPECT_EQ(frame->CallStatusLb->text(), "В сети");
        EXPECT_FALSE(frame->CancelPhoneTimer->Enabled());
        // Presence 0 is posted as "1", by this frame alone.
        EXPECT_EQ(PostedStates(), std::vector<std::string>{"1"}); // this frame only
        EXPECT_EQ(bothCalls, 0);
        // Picture 4 is the idle online picture of the view table.
        EXPECT_EQ(button->Picture(), 4);
    }
    // A new call within the end view's 3 seconds: the old reset never lands in it.
    for (int next : {1, 2}) {
        SCOPED_TRACE(next);
        frame->SetFrameView(4);
        ASSERT_TRUE(frame->CancelPhoneTimer->Enabled());
        // Starting a new call switches off the pending return to idle, so it can't drop the new
        // call back to idle.
        frame->SetFrameView(next);
        EXPECT_FALSE(frame->CancelPhoneTimer->Enabled());
        EXPECT_EQ(frame->CallState, next);
    }
}

// The line lost, or being connected again, within a call's end view: the strip keeps saying
// so, and no return to idle is left pending that would offer calls over no connection.
TEST_F(CallFrameTest, OfflineOrConnectingAfterACallsEndIsNotTurnedIdle) {
    rec.sip = {"700100", "", ctOUT, "S1"};
    struct Row {
        int end, view;
        QString text;
    };
    const Row rows[] = {{4, -2, "Связь недоступна"},
                        {3, -2, "Связь недоступна"},
                        {4, -1, "Соединение с сервером"},
                        {3, -1, "Соединение с сервером"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.end * 10 + r.view);
        frame->SetFrameView(2);
        frame->SetFrameView(r.end);
        // Both Enabled and Running are checked below, so neither a disabled-but-scheduled nor an
        // enabled-but-stopped timer can pass.
        ASSERT_TRUE(frame->CancelPhoneTimer->Running());
        frame->SetFrameView(r.view);
        EXPECT_FALSE(frame->CancelPhoneTimer->Enabled());
        EXPECT_FALSE(frame->CancelPhoneTimer->Running());
        EXPECT_EQ(frame->CallState, r.view);
        EXPECT_EQ(frame->CallStatusLb->text(), r.text);
        // Picture 0 is the one the offline and connecting views set.
        EXPECT_EQ(button->Picture(), 0);
    }
}

TEST_F(CallFrameTest, CallStateButtonClickDependsOnUnseenMessagesThenOnTheView) {
    // A service's index in this list is what ButOnClick gets when the call's service ID matches
    // it: S2 gives 1, S3 gives 2.
    std::vector<service> three(3);
    three[0].IDSrvc = "S1";
    three[1].IDSrvc = "S2";
    three[2].IDSrvc = "S3";
    struct Case {
        const char* name;
        int view;
        std::vector<int> unseen;
        std::string xService;
        std::vector<std::string> calls;
        int viewAfter;
    };
    const std::vector<Case> cases = {
        {"unseen first, whatever the view", 2, {1, 2}, "S3", {"ShowUnseenService:1"}, 2},
        {"unseen while connecting", -1, {2}, "", {"ShowUnseenService:2"}, -1},
        {"connecting is cancelled",
         -1,
         {},
         "",
         {"CancelConnecting", "DelayBar:hidden", "Ic3:0", "MessBtn:0", "SetCallBtnView:-1"},
         -2},
        {"idle opens the services menu", 0, {}, "", {"ServicePopUp:left"}, 0},
        {"dialling selects the call's service", 1, {}, "S2", {"ButOnClick:1"}, 1},
        {"talking selects the call's service", 2, {}, "S3", {"ButOnClick:2"}, 2},
        {"a call of no known service selects none", 2, {}, "S9", {}, 2},
        {"offline does nothing", -2, {}, "", {}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<service> s = three;
        for (int i : c.unseen)
            s[static_cast<std::size_t>(i)].UnSeenMess = true;
        SetServices(s, 0);
        // The SIP answer's last field is the call's service ID; S9 matches no service, so no
        // ButOnClick is recorded.
        rec.sip = {"700100", "", ctOUT, c.xService};
        // Views are reached by a path the frame can take: connecting first, then dialling for
        // views 1 and 2, then talking for view 2.
        frame->SetFrameView(-1);
        if (c.view != -1) frame->SetFrameView(c.view == 2 || c.view == 1 ? 1 : c.view);
        if (c.view == 2) frame->SetFrameView(2);
        // ActionType false goes with unseen messages, and the click then shows the first unseen
        // service (index 1 when 1 and 2 are unseen) before the view is looked at.
        frame->ActionType = c.unseen.empty();
        rec.Take();
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(45, 45));
        EXPECT_EQ(rec.Take(), c.calls);
        EXPECT_EQ(frame->CallState, c.viewAfter);
    }
}

// Only idle and a failed call with ActionType set show pressed picture 6, then 4 on release; all
// other cases leave the primed 7. The mouse button used makes no difference to this.
TEST_F(CallFrameTest, PressingShowsThePressedPictureOnlyWhileTheButtonIsInUse) {
    struct Case {
        const char* name;
        int view;
        bool actionType;
        Qt::MouseButton mouse;
        int pressed;
        int released;
    };
    const std::vector<Case> cases = {
        {"offline", -2, true, Qt::LeftButton, 7, 7},
        {"connecting", -1, true, Qt::RightButton, 7, 7},
        {"messages unseen", 0, false, Qt::RightButton, 7, 7},
        {"idle", 0, true, Qt::RightButton, 6, 4},
        {"failed call", 3, true, Qt::RightButton, 6, 4},
        {"ended call", 4, true, Qt::RightButton, 7, 7},
    };
    rec.sip = {"700100", "", ctOUT, "S1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame->SetFrameView(c.view);
        frame->ActionType = c.actionType;
        button->ShowPicture(7);
        QTest::mousePress(button, c.mouse, {}, QPoint(45, 45));
        EXPECT_EQ(button->Picture(), c.pressed);
        QTest::mouseRelease(button, c.mouse, {}, QPoint(45, 45));
        EXPECT_EQ(button->Picture(), c.released);
    }
}

TEST(CallFramePlaces, ServicesMenuOpensTowardsTheMiddleOfTheWindowsMonitor) {
    const QSize btn(90, 90);
    struct Case {
        const char* name;
        TBounds window;
        TBounds workArea;
        int items;
        TServicesMenuPlace place;
    };
    // Three work areas: the primary monitor, one to its right starting at x 1920, and one below
    // starting at y 1080.
    const TBounds one{0, 0, 1920, 1040};
    const TBounds right{1920, 0, 1280, 984};
    const TBounds below{0, 1080, 1920, 1040};
    // The button's origin is the window's plus (90, 32).
    const std::vector<Case> cases = {
        {"upper left", {100, 100, 270, 155}, one, 3, {{235, 177}, false}},
        {"left half's edge", {825, 442, 270, 155}, one, 3, {{960, 519}, false}},
        {"right half", {826, 100, 270, 155}, one, 3, {{961, 177}, true}},
        {"lower half lifts a line per item",
         {100, 443, 270, 155},
         one,
         3,
         {{235, 520 - 60}, false}},
        {"no services", {100, 900, 270, 155}, one, 0, {{235, 977}, false}},
        {"second monitor, its left half", {2000, 100, 270, 155}, right, 2, {{2135, 177}, false}},
        {"second monitor, its right half", {2426, 415, 270, 155}, right, 2, {{2561, 452}, true}},
        {"second monitor, its lower half",
         {2000, 415, 270, 155},
         right,
         2,
         {{2135, 492 - 40}, false}},
        {"monitor below, its upper half", {100, 1200, 270, 155}, below, 4, {{235, 1277}, false}},
        {"monitor below, its lower half",
         {100, 1523, 270, 155},
         below,
         4,
         {{235, 1600 - 80}, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For window (100, 100) the origin is (190, 132), and the menu point (235, 177) is the
        // button's centre, origin plus (45, 45).
        const QPoint origin(c.window.Left + 90, c.window.Top + 32);
        // Middles: x 960 on the primary, so a centre at 961 opens rightwards; y 520, so a centre
        // at 520 is lifted by items × 20 (3 × 20 = 60) and 519 is not. On the right monitor the
        // middles are 2560 and 492, below it y 1600.
        EXPECT_EQ(ServicesMenuPlace(c.window, c.workArea, origin, btn, 20, c.items), c.place);
    }
}

TEST(CallFramePlaces, TrayIconFollowsViewPresenceAndWaitingMessages) {
    struct Case {
        int view, presence;
        bool waiting;
        int icon;
    };
    // In the table views -2 and 3 give 0, or 1 when messages wait; the other views give 4, 2 or 6
    // for presence 0, 1 or 2, plus 1 when waiting.
    const std::vector<Case> cases = {
        {-2, 0, false, 0}, {-2, 2, true, 1}, {3, 1, false, 0}, {3, 0, true, 1},
        {0, 1, false, 2},  {0, 1, true, 3},  {0, 0, false, 4}, {2, 0, true, 5},
        {0, 2, false, 6},  {4, 2, true, 7},  {-1, 0, true, 5}, {1, 1, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.view) + "/" + std::to_string(c.presence));
        EXPECT_EQ(TrayIconIndex(c.view, c.presence, c.waiting), c.icon);
    }
}

} // namespace
