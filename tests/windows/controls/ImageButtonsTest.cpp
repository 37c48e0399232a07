/*
 * Replays scripted mouse enter, leave, press and release events against each image button type and
 * checks, after every event, both the picture index the button reports and the pixmap it shows.
 * Each table case pairs a factory with the expected pictures. Guarded buttons get guard lambdas
 * that return a fixed call state, view or selection flag, and where the guard rules out
 * interaction the button must keep its start picture. Two further tests check which presses
 * produce OnClick besides OnMouseDown and OnMouseUp, and that the picture after a release reflects
 * state the OnClick handler changed.
 */
#include "ImageButtons.h"
#include "ControlsTestSupport.h"

#include <QEnterEvent>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The six events Send can deliver; each Step in a table names one of them.
enum class Ev { Enter, Leave, LeftDown, LeftUp, RightDown, RightUp };

struct Step {
    Ev ev;
    int picture; // the picture shown after the event
};

// One table row: name becomes the test's instance name, make builds the button as a child of the
// given window, which then owns and deletes it, and steps are replayed in order against that one
// button.
struct ButtonCase {
    const char* name;
    std::function<TExImageBase*(QWidget*)> make;
    std::vector<Step> steps;
};

// Enter and Leave are sent straight to the widget with sendEvent, so the button reacts at once
// whatever the real pointer position is; presses and releases go through QTest at the same point.
void Send(QWidget* w, Ev ev) {
    // Near the top-left corner, inside the button as long as it is more than three pixels wide and
    // high.
    const QPoint inside(3, 3);
    switch (ev) {
    case Ev::Enter: {
        QEnterEvent e(inside, inside, w->mapToGlobal(inside));
        QCoreApplication::sendEvent(w, &e);
        break;
    }
    case Ev::Leave: {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(w, &e);
        break;
    }
    case Ev::LeftDown:
        QTest::mousePress(w, Qt::LeftButton, {}, inside);
        break;
    case Ev::LeftUp:
        QTest::mouseRelease(w, Qt::LeftButton, {}, inside);
        break;
    case Ev::RightDown:
        QTest::mousePress(w, Qt::RightButton, {}, inside);
        break;
    case Ev::RightUp:
        QTest::mouseRelease(w, Qt::RightButton, {}, inside);
        break;
    }
}

// The picture the button starts with, one no guard or state ever asks for.
constexpr int Start = 9;

template <class T> std::function<TExImageBase*(QWidget*)> Unguarded() {
    return [](QWidget* parent) { return new T(parent); };
}

// The guard lambda captures callState by value, so the button sees one fixed state for the whole
// case; StateBtn and CallBtn build their guards the same way.
std::function<TExImageBase*(QWidget*)> MessBtn(int callState) {
    return [=](QWidget* p) { return new TExImageMessBtn([=] { return callState; }, p); };
}

std::function<TExImageBase*(QWidget*)> StateBtn(int callState) {
    return [=](QWidget* p) { return new TExImage([=] { return callState; }, p); };
}

std::function<TExImageBase*(QWidget*)> CallBtn(int view, bool selectedIsCalling) {
    return [=](QWidget* p) {
        return new TExImageCallBtn([=] { return view; }, [=] { return selectedIsCalling; }, p);
    };
}

// Expected pictures for a button without a guard: hover 1, left press 2, left release back to
// hover 1, right button no change, leave 0.
const std::vector<Step> Full012{{Ev::Enter, 1},    {Ev::RightDown, 1}, {Ev::RightUp, 1},
                                {Ev::LeftDown, 2}, {Ev::LeftUp, 1},    {Ev::Leave, 0}};
// Every step expects Start, which the button still shows only if no event replaced it.
const std::vector<Step> Unchanged{{Ev::Enter, Start},   {Ev::LeftDown, Start},
                                  {Ev::LeftUp, Start},  {Ev::RightDown, Start},
                                  {Ev::RightUp, Start}, {Ev::Leave, Start}};

class ImageButtons : public testing::TestWithParam<ButtonCase> {};

TEST_P(ImageButtons, ShowPicturesByMouseAndGuard) {
    const ButtonCase& c = GetParam();
    QWidget window;
    window.resize(100, 100);
    TExImageBase* button = c.make(&window);
    // Ten pictures, so indices 0 to 9 are valid and Start is the last.
    button->SetImages(TestImages(10));
    button->ShowPicture(Start);
    window.show();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        Send(button, c.steps[i].ev);
        EXPECT_EQ(button->Picture(), c.steps[i].picture);
        // Compares the shown pixmap with a fresh TestPicture of the same index, so an index that
        // changed without the pixmap being replaced also fails.
        EXPECT_EQ(button->pixmap().toImage(), TestPicture(c.steps[i].picture).toImage());
    }
}

// The send buttons with state 0 or 4 and the call buttons whose selection is calling use pictures
// 1 to 3 instead of 0 to 2; a TExImage with state 0 or 3 changes only on hover and leave, and a
// left press without an Enter first leaves Start in place; CallBtn(0, false) hovers 5 and presses
// 6; every case given Unchanged shows Start throughout.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageButtons,
    testing::Values(
        ButtonCase{"login", Unguarded<TExImageLoginBtn>(), Full012},
        ButtonCase{"accept", Unguarded<TAcceptCallBtn>(), Full012},
        ButtonCase{"refuse", Unguarded<TRefuseCallBtn>(), Full012},
        ButtonCase{"send_idle",
                   MessBtn(0),
                   {{Ev::Enter, 2},
                    {Ev::RightDown, 2},
                    {Ev::RightUp, 2},
                    {Ev::LeftDown, 3},
                    {Ev::LeftUp, 2},
                    {Ev::Leave, 1}}},
        ButtonCase{
            "send_after_call", MessBtn(4), {{Ev::Enter, 2}, {Ev::LeftDown, 3}, {Ev::Leave, 1}}},
        ButtonCase{"send_offline", MessBtn(-2), Unchanged},
        ButtonCase{"send_connecting", MessBtn(-1), Unchanged},
        ButtonCase{"send_beyond_views", MessBtn(5), Unchanged},
        ButtonCase{"call_state_idle",
                   StateBtn(0),
                   {{Ev::Enter, 5}, {Ev::LeftDown, 5}, {Ev::LeftUp, 5}, {Ev::Leave, 4}}},
        ButtonCase{"call_state_press_left_to_call_frame",
                   StateBtn(0),
                   {{Ev::LeftDown, Start}, {Ev::LeftUp, Start}}},
        ButtonCase{"call_state_failed", StateBtn(3), {{Ev::Enter, 5}, {Ev::Leave, 4}}},
        ButtonCase{"call_state_ended", StateBtn(4), Unchanged},
        ButtonCase{"call_state_offline", StateBtn(-2), Unchanged},
        ButtonCase{"call_state_connecting", StateBtn(-1), Unchanged},
        ButtonCase{"call_idle",
                   CallBtn(0, false),
                   {{Ev::Enter, 5},
                    {Ev::LeftDown, 6},
                    {Ev::RightDown, 6},
                    {Ev::RightUp, 6},
                    {Ev::LeftUp, 5},
                    {Ev::Leave, 4}}},
        ButtonCase{"call_talking_this_service",
                   CallBtn(2, true),
                   {{Ev::Enter, 2}, {Ev::LeftDown, 3}, {Ev::LeftUp, 2}, {Ev::Leave, 1}}},
        ButtonCase{"call_ended_this_service", CallBtn(4, true), {{Ev::Enter, 2}, {Ev::Leave, 1}}},
        ButtonCase{"call_talking_other_service", CallBtn(2, false), Unchanged},
        ButtonCase{"call_no_call_possible", CallBtn(-1, true), Unchanged}),
    [](const testing::TestParamInfo<ButtonCase>& info) { return std::string(info.param.name); });

// A right click reports down and up as other but no click; a left click inside reports down,
// click, then up; a left press released at (90, 90), which the test takes to be outside the
// button, reports down and up without a click.
TEST(ImageButtonClicks, OnlyALeftPressAndReleaseInsideClicks) {
    QWidget window;
    window.resize(100, 100);
    auto* button = new TExImageLoginBtn(&window);
    button->SetImages(TestImages(3));
    button->ShowPicture(0);
    std::vector<std::string> calls;
    button->OnClick = [&] { calls.push_back("click"); };
    button->OnMouseDown = [&](Qt::MouseButton b, QPoint) {
        calls.push_back(b == Qt::LeftButton ? "down left" : "down other");
    };
    button->OnMouseUp = [&](Qt::MouseButton b, QPoint) {
        calls.push_back(b == Qt::LeftButton ? "up left" : "up other");
    };
    window.show();

    QTest::mouseClick(button, Qt::RightButton, {}, QPoint(3, 3));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(90, 90));
    EXPECT_EQ(calls, (std::vector<std::string>{"down other", "up other", "down left", "click",
                                               "up left", "down left", "up left"}));
}

TEST(ImageButtonClicks, PictureAfterAClickShowsTheStateTheClickLedTo) {
    QWidget window;
    window.resize(200, 100);
    int view = 0;
    // The view guard reads view by reference, so the change OnClick makes is visible to the button
    // right away.
    auto* button = new TExImageCallBtn([&] { return view; }, [] { return true; }, &window);
    button->SetImages(TestImages(7));
    button->ShowPicture(4);
    button->OnClick = [&] { view = 1; };
    window.show();
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(3, 3));
    // While pressed the view is still 0, so this is the pressed picture the call_idle case also
    // reaches.
    EXPECT_EQ(button->Picture(), 6);
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(3, 3));
    // 2 is the hover picture of a view whose selection is calling, so the button read its guards
    // again after OnClick ran.
    EXPECT_EQ(button->Picture(), 2);
}

} // namespace
