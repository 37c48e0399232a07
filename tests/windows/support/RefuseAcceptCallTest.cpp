// The incoming-call window: its labels, its shape, its ring heard on the WAV-file sound
// devices, and each way it closes.
#include "SupportTest.h"

#include "tests/windows/house/HouseSupport.h"
#include "windows/U_RefuseAcceptCallFrm.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

using namespace house;

namespace {

// Each hook only appends its name to calls, so a test compares which hooks fired and in what
// order.
class IncomingCallWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh window per test, with no hook reaching a real call.
        frm = std::make_unique<TRefuseAcceptCallFrm>();
        auto note = [this](std::string what) { calls.push_back(std::move(what)); };
        frm->Hooks.AnswerCall = [note] { note("AnswerCall"); };
        frm->Hooks.RefuseCall = [note] { note("RefuseCall"); };
        frm->Hooks.Leave = [note] { note("Leave"); };
        frm->Hooks.Close = [note] { note("Close"); };
    }

    // Shows the window as an INVITE does and lets the ring start on the device.
    void Ring() {
        frm->show();
        // The ring has started only once the sound channel holds queued samples; if that never
        // happens, the assertion fails and ends the test.
        ASSERT_TRUE(SpinUntil([] { return SoundChannel().QueuedSamples() > 0; }));
    }

    TestSounds sounds;
    std::unique_ptr<TRefuseAcceptCallFrm> frm;
    std::vector<std::string> calls;
};

TEST_F(IncomingCallWindow, StartsWithEmptyCallerLabels) {
    EXPECT_TRUE(frm->CallerFIOLb->text().isEmpty());
    EXPECT_TRUE(frm->CallerOrganizationLb->text().isEmpty());
    EXPECT_TRUE(frm->CallerServiceLb->text().isEmpty());
    EXPECT_TRUE(frm->WhoCallingLb->text().isEmpty());
    EXPECT_EQ(frm->sLabel1->text(), QStringLiteral("Входящий звонок"));
    // Plain text keeps caller names from being read as markup, as with the "<b>ООО</b>" passed to
    // ShowCallerInfo below.
    EXPECT_EQ(frm->CallerFIOLb->textFormat(), Qt::PlainText);
    EXPECT_EQ(frm->CallerOrganizationLb->textFormat(), Qt::PlainText);
}

// The window is cut to its picture: the corners of the rectangle are not part of it, its
// middle is.
TEST_F(IncomingCallWindow, ShapedOnTopFramelessAndCentred) {
    const QRegion mask = frm->mask();
    ASSERT_FALSE(mask.isEmpty());
    // A mask equal to the whole rectangle would mean an unshaped window.
    EXPECT_NE(mask, QRegion(frm->rect()));
    EXPECT_FALSE(mask.contains(QPoint(0, 0)));
    EXPECT_FALSE(mask.contains(QPoint(frm->width() - 1, frm->height() - 1)));
    EXPECT_TRUE(mask.contains(frm->rect().center()));
    EXPECT_TRUE(frm->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(frm->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(frm->size(), QSize(383, 187));
    Ring();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Centred on the primary screen with integer division: a 1920x1080 screen at the origin gives
    // (1537/2, 893/2) = (768, 446).
    EXPECT_EQ(frm->pos(), QPoint(screen.x() + (screen.width() - 383) / 2,
                                 screen.y() + (screen.height() - 187) / 2));
}

// Every way out: what the call is told, and the ring and the caller's labels gone.
TEST_F(IncomingCallWindow, EachWayOfClosing) {
    struct Row {
        const char* name;
        std::function<void(TRefuseAcceptCallFrm&)> close;
        std::vector<std::string> expected;
    };
    const std::vector<Row> table = {
        {"answer button",
         [](TRefuseAcceptCallFrm&) { QTest::mouseClick(AcceptCallBtn, Qt::LeftButton); },
         {"AnswerCall"}},
        {"refuse button",
         [](TRefuseAcceptCallFrm&) { QTest::mouseClick(RefuseCallBtn, Qt::LeftButton); },
         {"RefuseCall", "Leave", "Close"}},
        {"closed by the window manager",
         [](TRefuseAcceptCallFrm& f) { f.close(); },
         {"RefuseCall", "Leave", "Close"}},
        {"the caller cancels", [](TRefuseAcceptCallFrm& f) { f.CallerCancelled(); }, {}},
    };
    // The same window is rung again for every row, so each way of closing must also leave it ready
    // to ring once more.
    for (auto& r : table) {
        SCOPED_TRACE(r.name);
        TestSounds heard;
        calls.clear();
        Ring();
        frm->ShowCallerInfo(QStringLiteral("Сидоров Иван Ильич"), QStringLiteral("<b>ООО</b>"));
        EXPECT_EQ(frm->CallerFIOLb->text(), QStringLiteral("Сидоров Иван Ильич"));
        // Advancing one ring plus 20 samples must replay the ring's first 20 samples, so the ring
        // loops rather than stopping after one pass.
        heard.Advance(heard.Ring.size() + 20);
        EXPECT_EQ(heard.Played(), Join({heard.Ring, Head(heard.Ring, 20)}));

        // Answering tells only AnswerCall; the refuse button and a window-manager close both tell
        // RefuseCall, Leave and Close; the caller cancelling tells nothing back.
        r.close(*frm);
        EXPECT_EQ(calls, r.expected);
        EXPECT_FALSE(frm->isVisible());
        EXPECT_FALSE(SoundChannel().Playing());
        // Another whole ring's worth of time adds nothing to what was heard, so the ring stopped
        // at the moment the window closed.
        heard.Advance(heard.Ring.size());
        EXPECT_EQ(heard.Played().size(), heard.Ring.size() + 20);
        EXPECT_TRUE(frm->CallerFIOLb->text().isEmpty());
        EXPECT_TRUE(frm->CallerOrganizationLb->text().isEmpty());
        EXPECT_TRUE(frm->CallerServiceLb->text().isEmpty());
    }
}

// Closing a window that is not ringing refuses nothing.
TEST_F(IncomingCallWindow, ClosingWhenHiddenRefusesNothing) {
    // The first close comes before any ring, and the last comes after CallerCancelled has already
    // hidden the window; neither reaches a hook.
    frm->close();
    Ring();
    frm->CallerCancelled();
    frm->close();
    EXPECT_TRUE(calls.empty());
}

TEST_F(IncomingCallWindow, ButtonPictures) {
    struct Row {
        const char* name;
        TExImageBase* button;
    } table[] = {{"answer", AcceptCallBtn}, {"refuse", RefuseCallBtn}};
    frm->show();
    for (auto& r : table) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.button->Picture(), 0);
        EXPECT_EQ(r.button->parentWidget(), frm.get());
        // A press with no release: the picture index goes from 0 at rest to 2 and stays there
        // while the button is held.
        QTest::mousePress(r.button, Qt::LeftButton);
        EXPECT_EQ(r.button->Picture(), 2);
    }
    // Fixed positions and sizes inside the 383x187 window, with both buttons as its direct
    // children.
    EXPECT_EQ(AcceptCallBtn->pos(), QPoint(122, 108));
    EXPECT_EQ(RefuseCallBtn->pos(), QPoint(203, 123));
    EXPECT_EQ(AcceptCallBtn->size(), QSize(77, 76));
    EXPECT_EQ(RefuseCallBtn->size(), QSize(52, 51));
}

} // namespace
