// The services column against the stand-in agent server: the order of the panels, what they
// say about validity on the server's date (or the local one when the server cannot tell),
// their geometry and looks, and a selection that always reaches the service a panel shows,
// also after a USERAUTH that brings the services in another order or none at all.
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "service/Chat.h"
#include "service/ClientUi.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "tests/service/protocol/AgentServer.h"
#include "windows/Resources.h"
#include "windows/Skin.h"
#include "windows/U_MainGlobals.h"
#include "windows/U_ServicesFrame.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace platform::literals;

namespace {

// Builds a date at the given hour, with minutes, seconds and milliseconds zero; the hour defaults
// to midnight, so Day(2027, 1, 10) is the first moment of that day.
platform::TDateTime Day(int y, int m, int d, int h = 0) {
    return platform::EncodeDateTime({y, m, d, h, 0, 0, 0});
}

// The server's date in every test that does not say otherwise.
const platform::TDateTime kServerNow = Day(2026, 12, 14, 10);
// The GETDATE body that matches kServerNow exactly; SetUp installs it, so every fixture test sees
// 14.12.2026 10:00 unless it sets another reply.
const std::string kServerDateReply = "SENDDATE:\n\r14.12.2026 10:00:00\n\rEND.";

// A service named n whose code and identifier are n padded to their widths.
service Svc(const std::string& n, platform::TDateTime starts, platform::TDateTime expiries) {
    service s;
    s.Name = n;
    // Pads the name with 'c' and cuts it to 32 characters, so "B1" becomes "B1" plus 30 'c'.
    // AuthReply joins code, IDSrvc and IDPartner with no separator, so these fixed widths are what
    // keep the fields apart.
    s.code = (n + std::string(32, 'c')).substr(0, 32);
    // Same for the identifier, 36 characters padded with 'i'.
    s.IDSrvc = (n + std::string(36, 'i')).substr(0, 36);
    s.IDPartner = "P";
    s.FullServiceTitle = n + " full";
    s.servicepartner = "partner";
    s.starts = starts;
    s.expiries = expiries;
    return s;
}

// Offsets in days from the server's date.
service SvcIn(const std::string& n, double startsIn, double endsIn) {
    // TDateTime counts in days, so fractions are hours: 0.6 is 14.4 hours after 10:00, that is
    // 00:24 on 15.12.2026.
    return Svc(n, kServerNow + startsIn, kServerNow + endsIn);
}

std::string FormDate(platform::TDateTime t) {
    // Only the day reaches the reply, so the hour of a service built with SvcIn is lost once it
    // goes through AuthReply.
    return FormatDateTimeStr("dd.mm.yyyy", t);
}

// The USERAUTH reply of the stand-in for these services, in this order.
std::string AuthReply(const std::vector<service>& list) {
    std::string s;
    for (const service& v : list)
        s += v.code + v.IDSrvc + v.IDPartner + "\t" + v.Name + "\n" + v.FullServiceTitle + "\r" +
             v.servicepartner + "\v" + FormDate(v.starts) + "\v" + FormDate(v.expiries) + "\t";
    // The AGENTID and CONNECTIONID in the wrapper are the same values SetUp stores in AgentID and
    // ConnectionID.
    return "CONFORMAUTH:\n\rAGENTID:123456\n\rCONNECTIONID:conn-1\n\rSERVICES:" + s + "\n\rEND.";
}

std::vector<std::string> Names(const std::vector<service>& s) {
    std::vector<std::string> out;
    for (const service& v : s)
        out.push_back(v.Name);
    return out;
}

QColor TextColor(QLabel* l) {
    // Polishing first applies the widget's style before its palette is read; otherwise the colour
    // read could be the default one.
    l->ensurePolished();
    return l->palette().color(QPalette::WindowText);
}

template <class T = QLabel> T* Part(QWidget* panel, const char* kind) {
    // Controls of a panel are named kind plus the panel's Tag, e.g. "ServiceName2" on panel 2.
    // Only direct children are searched, and a missing one gives nullptr.
    return panel->findChild<T*>(QString::fromLatin1(kind) + panel->property("Tag").toString(),
                                Qt::FindDirectChildrenOnly);
}

class ServicesTest : public testing::Test {
  protected:
    void SetUp() override {
        AgentScriptURL = server.AgentScript();
        ChatScriptURL = server.ChatScript();
        ProxySettings.set(TProxySettings{});
        SetClientUi(&ui);
        AgentID.set("123456");
        ConnectionID.set("conn-1");
        // A local date far from the server's, so a test that passes with the server's date shows
        // that the local one was not used.
        clock.local = Day(2025, 1, 1, 12);
        platform::SetClock(&clock);
        // Default GETDATE reply; PanelsOnTheDate overrides it per case.
        server.Set("GETDATE", kServerDateReply);
        {
            // Services and ServicesCount are shared state, cleared under their lock so no test
            // starts with another's list.
            std::lock_guard lock(ServicesLock);
            Services.clear();
            ServicesCount = 0;
        }
        // CurrentService 0 and PreviousService -3 are the starting values;
        // ASelectedServiceThatIsGoneLeavesTheFirstShown expects exactly these again once the
        // selected service disappears.
        CurrentService = 0;
        PreviousService = -3;
        // With LoggedIn true a build sorts the list; AFetchWrittenBackAfterASortReachesItsServices
        // clears it to keep the server's order on its first build.
        LoggedIn = true;
        // 185 pixels is the panel width the geometry tests expect.
        frame.resize(185, 400);
        frame.show();
    }
    void TearDown() override {
        // The grid goes first, while the fixture's UI and clock are still installed during its
        // destruction.
        grid.reset();
        LoggedIn = false;
        SetClientUi(nullptr);
        platform::SetClock(nullptr);
    }

    void SetServices(std::vector<service> s) {
        // Count and list change under one lock, so a reader never sees them disagree.
        std::lock_guard lock(ServicesLock);
        Services = std::move(s);
        ServicesCount = static_cast<int>(Services.size());
    }
    void MakeGrid() {
        // The colour given here is the one the frame shows below the last panel.
        grid = std::make_unique<TServicesGrid>(&frame, QColor(0xCD, 0xD9, 0xDF));
        // Hooks are set after construction, so whatever the constructor does cannot reach the
        // recording hooks.
        grid->Hooks = hooks();
    }
    // at() throws on an index past the panels instead of reading past the end.
    QWidget* Panel(int i) { return grid->Panels().at(static_cast<std::size_t>(i)); }
    // The panel that shows the service named n.
    QWidget* PanelShowing(const std::string& n) {
        // Finds a panel by the name it shows, not by position, which is what the tests need after
        // a login reorders Services.
        for (QWidget* p : grid->Panels())
            if (Part(p, "ServiceName")->text() == QString::fromStdString(n)) return p;
        // Reports a failure and returns nullptr; a caller that dereferences it will then crash the
        // test.
        ADD_FAILURE() << "no panel shows " << n;
        return nullptr;
    }
    // QTest clicks at the widget's centre.
    void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
    std::string Selected() {
        std::lock_guard lock(ServicesLock);
        const int i = CurrentService;
        return i >= 0 && static_cast<std::size_t>(i) < Services.size()
                   ? Services[static_cast<std::size_t>(i)].Name
                   : "<none>";
    }

    // Hooks that record what a selection asks of the other windows, in order.
    TServicesGridHooks hooks() {
        TServicesGridHooks h;
        // The value 2 shows up in the log as "SetCallBtnView:2", proving the selection passes the
        // current view back unchanged.
        h.CallBtnView = [] { return 2; };
        h.SetCallBtnView = [this](int v) {
            calls.push_back("SetCallBtnView:" + std::to_string(v));
        };
        // The editor is the fixture's string, so a test sets the draft by assigning editor before
        // a click.
        h.EditorText = [this] { return editor; };
        h.SetEditorText = [this](const QString& t) {
            editor = t;
            calls.push_back("SetEditorText:" + t.toStdString());
        };
        h.SetEditorTextColor = [this] { calls.push_back("SetEditorTextColor"); };
        // Like the real editor, an empty text gets the placeholder on exit; LeavingAService shows
        // that this placeholder is never kept as a draft.
        h.EnterREExit = [this] {
            if (editor.isEmpty()) editor = QStringLiteral("Введите текст сообщения");
            calls.push_back("EnterREExit");
        };
        // Records the selected name at the moment of the call, so the log proves CurrentService
        // already points at the new service when its dialog is drawn.
        h.ShowServiceDialog = [this] { calls.push_back("ShowServiceDialog:" + Selected()); };
        h.DialogREScrollToEnd = [this] { calls.push_back("DialogREScrollToEnd"); };
        h.ServiceColumnButtonsNormal = [this] { calls.push_back("ServiceColumnButtonsNormal"); };
        h.DialogRESetFocus = [this] { calls.push_back("DialogRESetFocus"); };
        return h;
    }

    agentserver::Server server;
    TRecordingUi ui;
    platform::FakeClock clock;
    TServicesFrame frame;
    std::unique_ptr<TServicesGrid> grid;
    QString editor;
    std::vector<std::string> calls;
};

// ---------------------------------------------------------------------------------------
// Order
// ---------------------------------------------------------------------------------------

struct SortCase {
    // Input services, then the names expected after sorting.
    const char* what;
    std::vector<service> given;
    std::vector<std::string> listed;
};

// Lets gtest name each parameter by its description instead of dumping the bytes.
void PrintTo(const SortCase& c, std::ostream* os) {
    *os << c.what;
}

class Sorting : public testing::TestWithParam<SortCase> {};

TEST_P(Sorting, LongRunningThenStartedThenTheRest) {
    std::vector<service> s = GetParam().given;
    // Sorts in place against the date given, not against the clock.
    TServicesGrid::SortingServices(s, kServerNow);
    EXPECT_EQ(Names(s), GetParam().listed) << GetParam().what;
}

// First case: A has 730 days to go and counts as long-running; B1 and B2 have started; C starts in
// 30 days. The started pair comes out as B2, B1, so the order inside a group is not the input
// order. The third case shows that a start equal to the date counts as started.
INSTANTIATE_TEST_SUITE_P(
    Table, Sorting,
    testing::Values(SortCase{"groups by swaps",
                             {SvcIn("B1", -30, 100), SvcIn("C", 30, 200), SvcIn("B2", -10, 50),
                              SvcIn("A", -100, 730)},
                             {"A", "B2", "B1", "C"}},
                    SortCase{"365 days to go is not long-running, 366 is",
                             {SvcIn("X", -1, 365), SvcIn("Y", -1, 366)},
                             {"Y", "X"}},
                    SortCase{"starting at the server's very moment counts as started",
                             {SvcIn("F", 1, 10), Svc("S", kServerNow, kServerNow + 10)},
                             {"S", "F"}},
                    SortCase{"a long-running service that has not started goes first",
                             {SvcIn("B", -5, 20), SvcIn("L", 3, 500), SvcIn("N", 2, 20)},
                             {"L", "B", "N"}},
                    SortCase{"nothing to sort", {}, {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------
// Validity
// ---------------------------------------------------------------------------------------

struct ValidityCase {
    // Offsets in days from kServerNow, and what the panel should show; a hidden panel has empty
    // text and picture -1.
    double startsIn, endsIn;
    bool visible;
    const char* text; // UTF-8
    int picture;
};

void PrintTo(const ValidityCase& c, std::ostream* os) {
    *os << "starts in " << c.startsIn << ", ends in " << c.endsIn;
}

class Validity : public testing::TestWithParam<ValidityCase> {};

TEST_P(Validity, TextAndPictureOnTheDate) {
    const ValidityCase& c = GetParam();
    // Built from kServerNow, so every expected date below is kServerNow plus the offset.
    const TValidity v = TServicesGrid::ValidityOf(SvcIn("V", c.startsIn, c.endsIn), kServerNow);
    EXPECT_EQ(v.visible, c.visible);
    EXPECT_EQ(v.text, QString::fromUtf8(c.text));
    EXPECT_EQ(v.picture, c.picture);
}

// Traced: 400 days to go is long-running and hidden. A start 0.6 days ahead falls on 15.12 with
// picture 1. Ends 7 or 10 days ahead give picture 2, while 11 gives 0. A service that ended 20
// days ago (24.11.2026) stays visible with picture 0.
INSTANTIATE_TEST_SUITE_P(Table, Validity,
                         testing::Values(ValidityCase{-10, 400, false, "", -1},
                                         ValidityCase{0.6, 100, true, "Действует с 15.12.2026", 1},
                                         ValidityCase{-10, 7, true, "Действует до 21.12.2026", 2},
                                         ValidityCase{-10, 10, true, "Действует до 24.12.2026", 2},
                                         ValidityCase{-10, 11, true, "Действует до 25.12.2026", 0},
                                         ValidityCase{-10, 30, true, "Действует до 13.01.2027", 0},
                                         ValidityCase{-100, -20, true, "Действует до 24.11.2026",
                                                      0}));

// On the panels, with the date the stand-in agent server gives, or the local date (from the
// program's clock) when GETDATE fails.
struct ServerDateCase {
    // The GETDATE reply, the local date used as fallback, and then the expected order, texts and
    // pictures per panel.
    const char* what;
    agentserver::Reply getdate;
    platform::TDateTime local;
    std::vector<std::string> listed;
    std::vector<const char*> texts; // per panel, "" for hidden
    std::vector<int> pictures;      // per panel, -1 for hidden
};

void PrintTo(const ServerDateCase& c, std::ostream* os) {
    *os << c.what;
}

class PanelsOnTheDate : public ServicesTest, public testing::WithParamInterface<ServerDateCase> {};

TEST_P(PanelsOnTheDate, ShowValidityAndOrderOfThatDate) {
    const ServerDateCase& c = GetParam();
    // Replaces the fixture's default reply for this case.
    server.Set("GETDATE", c.getdate);
    // The fallback date the grid must use when the server cannot give one.
    clock.local = c.local;
    // From the server's date: Soon started, Later not started, Long runs two more years.
    SetServices({Svc("Later", Day(2027, 1, 10), Day(2027, 6, 1)),
                 Svc("Soon", Day(2026, 6, 1), Day(2026, 12, 20)),
                 Svc("Long", Day(2026, 1, 1), Day(2028, 12, 31))});
    // LoggedIn is true, so this build sorts Services on the chosen date.
    MakeGrid();
    // Checks the shared array itself, not only the panels: the sort reorders Services.
    EXPECT_EQ(Names(CopyServices()), c.listed) << c.what;
    ASSERT_EQ(grid->Panels().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        QWidget* p = Panel(i);
        SCOPED_TRACE(testing::Message() << c.what << ", panel " << i);
        EXPECT_EQ(Part(p, "ServiceName")->text().toStdString(), c.listed[i]);
        QLabel* text = Part(p, "TimeLbl");
        QLabel* icon = Part(p, "TimeIcon");
        // The time label and the icon are hidden together, exactly when the case expects picture
        // -1.
        EXPECT_EQ(text->isHidden(), c.pictures[i] < 0);
        EXPECT_EQ(icon->isHidden(), c.pictures[i] < 0);
        if (c.pictures[i] < 0) continue;
        EXPECT_EQ(text->text(), QString::fromUtf8(c.texts[i]));
        // Compares pixels with the picture at that index in the resource list.
        EXPECT_EQ(icon->pixmap().toImage(),
                  resources::LoadPicture(resources::MainFrmImageList4, c.pictures[i]).toImage());
    }
    // The list asks for the date twice: once to sort, once to build.
    int getdates = 0;
    for (const auto& r : server.Requests())
        getdates += r.keyword == "GETDATE";
    EXPECT_EQ(getdates, 2);
}

// On 14.12.2026 Long has two years left and is hidden, Soon ends in six days (picture 2) and Later
// has not started (picture 1). On the local date 1.7.2026 Soon has about 172 days left and gets
// picture 0. On 1.5.2026 Later ends 396 days ahead and is long-running, so it is hidden and listed
// first with Long, and Soon has not started.
INSTANTIATE_TEST_SUITE_P(
    Table, PanelsOnTheDate,
    testing::Values(ServerDateCase{"server's date",
                                   agentserver::Reply(kServerDateReply),
                                   Day(2025, 1, 1),
                                   {"Long", "Soon", "Later"},
                                   {"", "Действует до 20.12.2026", "Действует с 10.01.2027"},
                                   {-1, 2, 1}},
                    ServerDateCase{"GETDATE answered 500: the local date",
                                   agentserver::Reply("", 0, 500),
                                   Day(2026, 7, 1),
                                   {"Long", "Soon", "Later"},
                                   {"", "Действует до 20.12.2026", "Действует с 10.01.2027"},
                                   {-1, 0, 1}},
                    ServerDateCase{"GETDATE answered an error: the local date",
                                   agentserver::Reply("ERROR:\n\r3\n\rEND."),
                                   Day(2026, 5, 1),
                                   {"Later", "Long", "Soon"},
                                   {"", "", "Действует с 01.06.2026"},
                                   {-1, -1, 1}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------
// Panels
// ---------------------------------------------------------------------------------------

TEST_F(ServicesTest, PanelsStackWithNamedTaggedControls) {
    // The third name holds markup, so the test can check that it is shown as plain text.
    std::vector<service> list = {SvcIn("Один", -10, 100), SvcIn("Два", -10, 100),
                                 SvcIn("<b>Три</b>", -10, 100)};
    for (service& s : list)
        s.Name = platform::Utf8ToCp1251(s.Name);
    // Identities are bytes, not text: two that differ only outside UTF-8 stay apart.
    list[1].IDSrvc = std::string(35, 'i') + "\xC0";
    list[2].IDSrvc = std::string(35, 'i') + "\xC1";
    list[1].code = list[2].code;
    SetServices(list);
    MakeGrid();
    ASSERT_EQ(grid->Panels().size(), 3u);
    // The holder has only the panels as children, in list order.
    EXPECT_EQ(frame.Holder()->children().size(), 3);
    const char* names[] = {"Один", "Два", "<b>Три</b>"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QWidget* p = Panel(i);
        EXPECT_EQ(frame.Holder()->children().at(i), p);
        // Panels are 50 high and placed every 51 pixels, leaving a one-pixel gap; panel 2 starts
        // at y 102.
        EXPECT_EQ(p->geometry(), QRect(0, 51 * i, 185, 50));
        EXPECT_EQ(SkinSection(p), QStringLiteral("SRVBUTTON"));
        const std::pair<const char*, QPoint> parts[] = {
            {"ServiceName", {10, 5}}, {"TimeLbl", {30, 26}}, {"TimeIcon", {10, 26}}};
        for (const auto& [kind, pos] : parts) {
            QWidget* w = Part<QWidget>(p, kind);
            ASSERT_NE(w, nullptr) << kind;
            EXPECT_EQ(w->pos(), pos) << kind;
        }
        // Every control inside the panel, and the panel itself, must carry the panel's index as
        // its Tag.
        QList<QObject*> controls = p->findChildren<QObject*>();
        controls << p;
        for (QObject* o : controls)
            EXPECT_EQ(o->property("Tag").toInt(), i) << o->objectName().toStdString();
        EXPECT_EQ(p->objectName(), QStringLiteral("ServiceBtn") + QString::number(i));
        EXPECT_EQ(Part(p, "TimeIcon")->size(), QSize(16, 16));
        EXPECT_EQ(Part(p, "ServiceName")->text(), QString::fromUtf8(names[i]));
        // Plain text, so "<b>Три</b>" shows its tags literally instead of bold text.
        EXPECT_EQ(Part(p, "ServiceName")->textFormat(), Qt::PlainText);
        EXPECT_EQ(TextColor(Part(p, "ServiceName")), QColor(0x38, 0x60, 0x77));
        EXPECT_EQ(TextColor(Part(p, "TimeLbl")), QColor(0x32, 0x6F, 0x91));
        // All three icons start hidden and keep a size of 26 by 23.
        for (const char* kind : {"PenIcon", "PhoneIcon", "ChatIcon"}) {
            ASSERT_NE(Part(p, kind), nullptr) << kind;
            EXPECT_TRUE(Part(p, kind)->isHidden()) << kind;
            EXPECT_EQ(Part(p, kind)->size(), QSize(26, 23)) << kind;
        }
    }
    // Below the panels the frame shows its own colour, and it never scrolls sideways.
    QApplication::processEvents();
    // The three panels end at y 151, so y 390 lies below them and must show the grid's colour.
    EXPECT_EQ(frame.grab().toImage().pixelColor(5, 390), QColor(0xCD, 0xD9, 0xDF));
    EXPECT_EQ(frame.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Building selects nothing.
    EXPECT_EQ(CurrentService.load(), 0);
    EXPECT_TRUE(calls.empty());
    // A click on a panel selects its index directly.
    Click(Panel(2));
    EXPECT_EQ(CurrentService.load(), 2);
    Click(Panel(1));
    EXPECT_EQ(CurrentService.load(), 1);
}

struct IconCase {
    bool pen, phone, chat;
    // The expected x of each icon, or -1 when hidden.
    int penLeft, phoneLeft, chatLeft; // -1 hidden
};

void PrintTo(const IconCase& c, std::ostream* os) {
    *os << "pen " << c.pen << " phone " << c.phone << " chat " << c.chat;
}

class IconLayout : public ServicesTest, public testing::WithParamInterface<IconCase> {};

TEST_P(IconLayout, VisibleIconsStandFromTheRight) {
    const IconCase& c = GetParam();
    SetServices({SvcIn("A", -1, 100), SvcIn("B", -1, 100)});
    MakeGrid();
    // Switched on in the opposite order to the one they stand in.
    grid->ShowIcon(1, PenIc, c.pen);
    grid->ShowIcon(1, PhoneIc, c.phone);
    grid->ShowIcon(1, ChatIc, c.chat);
    QWidget* p = Panel(1);
    const std::pair<const char*, int> want[] = {
        {"PenIcon", c.penLeft}, {"PhoneIcon", c.phoneLeft}, {"ChatIcon", c.chatLeft}};
    for (const auto& [kind, left] : want) {
        QLabel* icon = Part(p, kind);
        EXPECT_EQ(icon->isHidden(), left < 0) << kind;
        if (left >= 0) {
            EXPECT_EQ(icon->pos(), QPoint(left, 26)) << kind;
        }
    }
    // The other panel is untouched.
    for (const char* kind : {"PenIcon", "PhoneIcon", "ChatIcon"})
        EXPECT_TRUE(Part(Panel(0), kind)->isHidden());
    // Switching the chat icon off again moves the rest to the right.
    grid->ShowIcon(1, ChatIc, false);
    // With chat off, the rightmost remaining icon moves to 153: the phone when shown, otherwise
    // the pen.
    if (c.pen && !c.phone) {
        EXPECT_EQ(Part(p, "PenIcon")->x(), 153);
    }
    if (c.phone) {
        EXPECT_EQ(Part(p, "PhoneIcon")->x(), 153);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IconLayout,
                         testing::Values(IconCase{true, false, true, 127, -1, 153},
                                         IconCase{false, false, true, -1, -1, 153},
                                         IconCase{false, true, false, -1, 153, -1},
                                         IconCase{true, false, false, 153, -1, -1},
                                         IconCase{false, true, true, -1, 127, 153},
                                         IconCase{true, true, false, 127, 153, -1},
                                         IconCase{true, true, true, 101, 127, 153}));

TEST_F(ServicesTest, PanelsNarrowByTheScrollBarOnceItShows) {
    std::vector<service> many;
    // Twelve panels need 12 × 51 - 1 = 611 pixels, more than the 200-pixel frame, so the vertical
    // bar must appear.
    for (int i = 0; i < 12; ++i)
        many.push_back(SvcIn("S" + std::to_string(i), -1, 100));
    SetServices(many);
    frame.resize(185, 200);
    MakeGrid();
    grid->ShowIcon(11, ChatIc, true);
    QApplication::processEvents();
    ASSERT_TRUE(frame.verticalScrollBar()->isVisible());
    // Called once the bar is visible, so the panels narrow to make room for it.
    frame.FrameResize();
    const int s = frame.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &frame);
    for (QWidget* p : grid->Panels())
        EXPECT_EQ(p->width(), 185 - s);
    // The same right-edge rule as in IconLayout, measured from the narrowed width.
    EXPECT_EQ(Part(Panel(11), "ChatIcon")->x(), 185 - s - 1 - 26 - 5);
    // There is no gap below the last panel, hence the minus one.
    EXPECT_EQ(frame.Holder()->height(), 12 * 51 - 1);
}

// ---------------------------------------------------------------------------------------
// Looks
// ---------------------------------------------------------------------------------------

TEST_F(ServicesTest, HoverLeaveAndActiveLooks) {
    SetServices({SvcIn("A", -1, 100), SvcIn("B", -1, 100)});
    MakeGrid();
    auto enter = [](QWidget* w) {
        // A synthetic enter event at a fixed point; no real pointer moves.
        QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(w, &e);
    };
    auto leave = [](QWidget* w) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    };
    QWidget* a = Panel(0);
    QWidget* b = Panel(1);
    enter(b);
    EXPECT_EQ(SkinSection(b), QStringLiteral("MOUSEONSRVBUT"));
    // The pointer on a label stays on its panel: neither takes a look of its own.
    enter(Part(b, "ServiceName"));
    EXPECT_EQ(SkinSection(Part(b, "ServiceName")), QString());
    EXPECT_EQ(SkinSection(b), QStringLiteral("MOUSEONSRVBUT"));
    leave(b);
    EXPECT_EQ(SkinSection(b), QStringLiteral("SRVBUTTON"));

    // Icons are switched on before selecting, so the test can show that selection hides them.
    grid->ShowIcon(0, ChatIc, true);
    grid->ShowIcon(0, PenIc, true);
    // A click on a label selects its panel.
    Click(Part(a, "TimeLbl"));
    EXPECT_EQ(SkinSection(a), QStringLiteral("ACTIVESRVBUT"));
    EXPECT_EQ(TextColor(Part(a, "ServiceName")), QColor(Qt::white));
    EXPECT_EQ(TextColor(Part(a, "TimeLbl")), QColor(Qt::white));
    for (const char* kind : {"PenIcon", "PhoneIcon", "ChatIcon"})
        EXPECT_TRUE(Part(a, kind)->isHidden()) << kind;
    // The active look ignores hover and leave.
    enter(a);
    EXPECT_EQ(SkinSection(a), QStringLiteral("ACTIVESRVBUT"));
    leave(a);
    EXPECT_EQ(SkinSection(a), QStringLiteral("ACTIVESRVBUT"));
    EXPECT_EQ(SkinSection(b), QStringLiteral("SRVBUTTON"));

    // Selecting B returns A to its normal look and its normal text colours.
    Click(b);
    EXPECT_EQ(SkinSection(b), QStringLiteral("ACTIVESRVBUT"));
    EXPECT_EQ(SkinSection(a), QStringLiteral("SRVBUTTON"));
    EXPECT_EQ(TextColor(Part(a, "ServiceName")), QColor(0x38, 0x60, 0x77));
    EXPECT_EQ(TextColor(Part(a, "TimeLbl")), QColor(0x32, 0x6F, 0x91));
}

// ---------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------

TEST_F(ServicesTest, SelectionMovesDraftsAndCallsTheWindowsInOrder) {
    SetServices({SvcIn("A", -1, 100), SvcIn("B", -1, 100)});
    {
        std::lock_guard lock(ServicesLock);
        // Two unread messages on B, which selecting B must mark read.
        TMess unread;
        unread.Name = "654321";
        unread.UnRead = true;
        Services[1].mess = {unread, unread};
        Services[1].UnSeenMess = true;
    }
    MakeGrid();
    // Selects A first, so the next click is a real move from A to B.
    Click(Part(Panel(0), "ServiceName"));
    EXPECT_EQ(CurrentService.load(), 0);
    calls.clear();

    // A draft with a character outside the BMP, to check that it survives conversion both ways.
    editor = QStringLiteral("черновик 😀");
    Click(Panel(1));
    // Leaving A with a draft empties the editor, and the exit hook then puts in the placeholder.
    // The dialog is drawn only after both, with B already selected.
    const std::vector<std::string> leaving = {
        "SetCallBtnView:2",    "SetEditorText:",      "EnterREExit",
        "ShowServiceDialog:B", "DialogREScrollToEnd", "ServiceColumnButtonsNormal",
        "DialogRESetFocus"};
    EXPECT_EQ(calls, leaving);
    EXPECT_EQ(PreviousService.load(), 0);
    EXPECT_EQ(CurrentService.load(), 1);
    // The service left with a draft shows a pen icon, the only icon, so it stands at 153.
    EXPECT_FALSE(Part(Panel(0), "PenIcon")->isHidden());
    EXPECT_EQ(Part(Panel(0), "PenIcon")->x(), 153);
    {
        auto s = CopyServices();
        EXPECT_EQ(s[0].UnSent, "черновик 😀");
        EXPECT_FALSE(s[1].UnSeenMess);
        for (const TMess& m : s[1].mess)
            EXPECT_FALSE(m.UnRead);
    }

    // Back to A: its draft returns in the text colour and its pen icon goes; B's placeholder
    // is no draft.
    calls.clear();
    // Back to A, its draft is written into the editor and coloured as text instead of getting the
    // placeholder.
    Click(Panel(0));
    const std::vector<std::string> back = {"SetCallBtnView:2",    "SetEditorText:черновик 😀",
                                           "SetEditorTextColor",  "ShowServiceDialog:A",
                                           "DialogREScrollToEnd", "ServiceColumnButtonsNormal",
                                           "DialogRESetFocus"};
    EXPECT_EQ(calls, back);
    EXPECT_EQ(editor, QStringLiteral("черновик 😀"));
    EXPECT_TRUE(Part(Panel(0), "PenIcon")->isHidden());
    // B's placeholder is not saved as a draft.
    EXPECT_EQ(CopyServices()[1].UnSent, "");

    // The selected service again: no draft moves, its conversation is drawn again.
    calls.clear();
    // A second click on the selected service skips the draft steps. A's draft stays stored even
    // though it was loaded into the editor.
    Click(Part(Panel(0), "TimeIcon"));
    const std::vector<std::string> again = {"SetCallBtnView:2", "ShowServiceDialog:A",
                                            "DialogREScrollToEnd", "ServiceColumnButtonsNormal",
                                            "DialogRESetFocus"};
    EXPECT_EQ(calls, again);
    EXPECT_EQ(CopyServices()[0].UnSent, "черновик 😀");
}

struct DraftCase {
    const char* editor;
    // What the service left must hold as UnSent afterwards, and whether its pen icon shows.
    const char* draftLeft; // UnSent of the service left
    bool pen;
};

void PrintTo(const DraftCase& c, std::ostream* os) {
    *os << "editor \"" << c.editor << "\"";
}

class LeavingAService : public ServicesTest, public testing::WithParamInterface<DraftCase> {};

TEST_P(LeavingAService, KeepsOnlyARealDraft) {
    SetServices({SvcIn("A", -1, 100), SvcIn("B", -1, 100)});
    {
        std::lock_guard lock(ServicesLock);
        // An older draft, so the cases show it is replaced, even by nothing.
        Services[0].UnSent = "old";
    }
    MakeGrid();
    editor = QString::fromUtf8(GetParam().editor);
    // Calls the click handler with an index, bypassing the panels.
    grid->ButOnClick(1);
    EXPECT_EQ(CopyServices()[0].UnSent, GetParam().draftLeft);
    EXPECT_EQ(!Part(Panel(0), "PenIcon")->isHidden(), GetParam().pen);
}

// An empty editor and the placeholder both leave "" and no pen; only real text becomes a draft.
INSTANTIATE_TEST_SUITE_P(Table, LeavingAService,
                         testing::Values(DraftCase{"", "", false},
                                         DraftCase{"Введите текст сообщения", "", false},
                                         DraftCase{"вопрос", "вопрос", true}));

// ---------------------------------------------------------------------------------------
// The list against the server's USERAUTH
// ---------------------------------------------------------------------------------------

// Three services of one group, so that the list keeps the server's order.
const std::vector<service> kXYZ = {SvcIn("X", -5, 100), SvcIn("Y", -5, 100), SvcIn("Z", -5, 100)};

TEST_F(ServicesTest, PanelsFollowTheOrderOfEachLogin) {
    server.Set("USERAUTH", AuthReply(kXYZ));
    ASSERT_TRUE(UserAuth("login", "secret"));
    MakeGrid();
    Click(PanelShowing("X"));
    ASSERT_EQ(Selected(), "X");

    // A reconnect: the server lists the services in another order.
    server.Set("USERAUTH", AuthReply({kXYZ[2], kXYZ[0], kXYZ[1]}));
    // Services is reordered here without rebuilding the grid.
    ASSERT_TRUE(UserAuth("login", "secret"));
    // Before the list is rebuilt, a panel still reaches the service it shows.
    calls.clear();
    // CurrentService still holds 0, which is now Z. The test expects the reselect sequence, with
    // the dialog as the second call and no draft move.
    Click(PanelShowing("Z"));
    EXPECT_EQ(Selected(), "Z");
    EXPECT_EQ(calls.at(1), "ShowServiceDialog:Z");
    // ShowIcon indexes Services, not panels, so the icon must appear on the panel showing Z.
    grid->ShowIcon(0, ChatIc, true); // Services[0] is Z now
    EXPECT_FALSE(Part(PanelShowing("Z"), "ChatIcon")->isHidden());
    EXPECT_TRUE(Part(PanelShowing("X"), "ChatIcon")->isHidden());
    // X now sits at index 1 in Services; the panel showing it must select that index.
    Click(PanelShowing("X"));

    // Rebuilding orders the panels after Services.
    grid->Rebuild();
    const auto services = CopyServices();
    ASSERT_EQ(grid->Panels().size(), services.size());
    for (std::size_t i = 0; i < services.size(); ++i)
        EXPECT_EQ(Part(Panel(static_cast<int>(i)), "ServiceName")->text().toStdString(),
                  services[i].Name);
    // The selection stays on X wherever it went, with its look.
    EXPECT_EQ(Selected(), "X");
    EXPECT_EQ(SkinSection(PanelShowing("X")), QStringLiteral("ACTIVESRVBUT"));
    EXPECT_EQ(SkinSection(PanelShowing("Z")), QStringLiteral("SRVBUTTON"));

    // The panel clicked rings the service it shows.
    for (const char* n : {"Y", "Z", "X"}) {
        Click(PanelShowing(n));
        ASSERT_EQ(Selected(), n);
        server.ClearRequests();
        const std::string code =
            CopyServices()[static_cast<std::size_t>(CurrentService.load())].code;
        RingConform(code, "conn-1", CurrentService);
        const auto seen = server.Requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].text.find("SERVICECODE:" + (n + std::string(32, 'c')).substr(0, 32)),
                  std::string::npos)
            << seen[0].text;
    }
}

TEST_F(ServicesTest, ASelectedServiceThatIsGoneLeavesTheFirstShown) {
    server.Set("USERAUTH", AuthReply(kXYZ));
    ASSERT_TRUE(UserAuth("login", "secret"));
    MakeGrid();
    // The move from Y to Z leaves "для Y" as Y's draft.
    Click(PanelShowing("Y"));
    editor = QStringLiteral("для Y");
    Click(PanelShowing("Z"));
    // The next login drops Z, the selected service.
    server.Set("USERAUTH", AuthReply({kXYZ[1], kXYZ[0]}));
    ASSERT_TRUE(UserAuth("login", "secret"));
    grid->Rebuild();
    ASSERT_EQ(grid->Panels().size(), 2u);
    // Selection falls back to the starting values, and no panel keeps the active look.
    EXPECT_EQ(CurrentService.load(), 0);
    EXPECT_EQ(PreviousService.load(), -3);
    for (QWidget* p : grid->Panels())
        EXPECT_EQ(SkinSection(p), QStringLiteral("SRVBUTTON"));
    // Y kept its draft through the login, and its pen icon through the rebuild.
    EXPECT_FALSE(Part(PanelShowing("Y"), "PenIcon")->isHidden());
}

// The message worker copies Services, fetches, and writes back; a login's new order sorted in
// between must not move any fetched row onto another service.
TEST_F(ServicesTest, AFetchWrittenBackAfterASortReachesItsServices) {
    // Later has not started and Long has 900 days to go, so a sorting build reverses them.
    server.Set("USERAUTH", AuthReply({SvcIn("Later", 20, 100), SvcIn("Long", -5, 900)}));
    ASSERT_TRUE(UserAuth("login", "secret"));
    // Clearing LoggedIn keeps the server's order for this build.
    LoggedIn = false; // the first build keeps the server's order
    MakeGrid();
    LoggedIn = true;
    ASSERT_EQ(Names(CopyServices()), (std::vector<std::string>{"Later", "Long"}));

    // The generation, the snapshot and the work copy are all taken before the sort, as the
    // fetching worker would take them.
    const std::uint64_t generation = SessionGeneration();
    const std::vector<service> snapshot = CopyServices();
    std::vector<service> work = snapshot;
    // Services becomes Long, Later while work still holds Later, Long.
    grid->Rebuild();
    ASSERT_EQ(Names(CopyServices()), (std::vector<std::string>{"Long", "Later"}));

    auto entry = [](const std::string& id, const std::string& text) {
        // A message row is "654321", the id padded to 36 with '0', a time, the text and two tabs;
        // rows are joined by "\v\v".
        return "654321" + (id + std::string(36, '0')).substr(0, 36) + "2026-12-14 09:00:00" + text +
               "\t\t";
    };
    server.Set("GETCLIENTREFUSEMESSAGESNEW",
               entry("a", "for Later") + "\v\v" + entry("b", "for Long") + "\v\v");
    // The fetch fills work in its old order.
    ASSERT_TRUE(GetClientRefuseMessagesNew(work));
    // Merging against the snapshot and generation must still put each fetched row on its own
    // service despite the sort.
    MergeFetchedServices(snapshot, work, generation);
    for (const service& s : CopyServices()) {
        ASSERT_FALSE(s.mess.empty()) << s.Name;
        EXPECT_EQ(s.mess.back().Text, "for " + s.Name);
    }
    // The panels show the same order as the array they select from.
    Click(PanelShowing("Later"));
    EXPECT_EQ(Selected(), "Later");
}

TEST_F(ServicesTest, AnEmptiedListIsNeverIndexed) {
    server.Set("USERAUTH", AuthReply(kXYZ));
    ASSERT_TRUE(UserAuth("login", "secret"));
    MakeGrid();
    Click(PanelShowing("Y"));
    calls.clear();
    // The selection before the list empties, which nothing below may change.
    const int current = CurrentService;

    // A login that brings no services, before the list is built again.
    server.Set("USERAUTH", AuthReply({}));
    // Services becomes empty, but the three old panels remain.
    ASSERT_TRUE(UserAuth("login", "secret"));
    for (QWidget* p : grid->Panels())
        Click(p);
    // Covers negative indices, indices inside the old count and far past it; none may run a hook,
    // select or show an icon.
    for (int i : {-1, 0, 1, 2, 3, 1000}) {
        grid->ButOnClick(i);
        grid->ShowIcon(i, ChatIc, true);
        grid->ShowIcon(i, PenIc, true);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(CurrentService.load(), current);
    for (QWidget* p : grid->Panels())
        EXPECT_TRUE(Part(p, "ChatIcon")->isHidden());
    // Rebuilding an empty list leaves no panels and no holder children.
    grid->Rebuild();
    EXPECT_TRUE(grid->Panels().empty());
    EXPECT_TRUE(frame.Holder()->children().isEmpty());

    // Log-out: freeing the list empties Services while the count stays.
    server.Set("USERAUTH", AuthReply(kXYZ));
    ASSERT_TRUE(UserAuth("login", "secret"));
    grid->Rebuild();
    // The global points at the grid, so its destruction can be seen to clear it.
    ServicesGrid = grid.get();
    grid.reset();
    EXPECT_EQ(ServicesGrid, nullptr);
    // Destroying the grid empties Services but leaves ServicesCount at 3.
    EXPECT_TRUE(CopyServices().empty());
    EXPECT_EQ(ServicesCount.load(), 3);
    EXPECT_TRUE(frame.Holder()->children().isEmpty());
    MakeGrid();
    // A grid built now has no panels although the count is still 3.
    EXPECT_TRUE(grid->Panels().empty());
    // Index 2 is below the stale count but beyond the empty list, so nothing happens.
    grid->ButOnClick(2);
    grid->ShowIcon(2, ChatIc, true);
    EXPECT_TRUE(calls.empty());
}

} // namespace
