// The program binary on a display of its own with a window manager (openbox): a call from a
// phone (sipcall, registered at kamailio as the specialist) rings while the settings window or
// the message box waits, or before a box opens, and is answered with a real pointer click on
// the incoming-call window. Both ends then hear each other: the phone plays a 1 kHz tone, the
// program's microphone (a WAV file) says 440 Hz.
#include "platform/WaveFile.h"
#include "tests/support/Signals.h"
#include "tests/windows/e2e/ProgramRun.h"

#include <algorithm>

using namespace testsupport;
using namespace mainwintest;

namespace {

const char kSpecialist[] = "000700";
const char kSpecialistPassword[] = "specialist-secret";
constexpr double kMicTone = 440, kFarTone = 1000, kLevel = 8000;

class RingOverModalProgram : public ProgramUnderXvfb {
  protected:
    void SetUp() override {
        ProgramUnderXvfb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StartWindowManager();
        if (IsSkipped() || HasFatalFailure()) return;

        platform::WriteWav(dir.file("microphone.wav"), Tone(8000 * 600, kMicTone, kLevel));
        auto env = Env();
        env["KALVO_SOUND_IN"] = dir.file("microphone.wav");
        env["KALVO_SOUND_OUT"] = dir.file("speakers.wav");
        proc = Process({program}, dir.file("kalvo3.log"), env, dir.path().string());
        ASSERT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 90s)) << proc.log();
        ASSERT_TRUE(WaitWindow(270, 155, floating, 60s)) << proc.log();
        x.WaitPainted(floating);
    }
    void TearDown() override {
        if (proc.pid() > 0) {
            proc.terminate();
            proc.wait(30s);
        }
        ProgramUnderXvfb::TearDown();
    }

    std::vector<XWindow> Shown() { return x.Windows(proc.pid()); }
    bool WaitWindow(int width, int height, XWindow& w, std::chrono::milliseconds limit = 30s) {
        return PollFor(
            [&] {
                for (auto& one : Shown())
                    if (one.width == width && one.height == height) {
                        w = one;
                        return true;
                    }
                return false;
            },
            limit);
    }
    bool IsShown(const XWindow& w) {
        auto all = Shown();
        return std::any_of(all.begin(), all.end(),
                           [&](const XWindow& one) { return one.id == w.id; });
    }
    bool WaitGone(const XWindow& w) {
        return PollFor([&] { return !IsShown(w); }, 30s);
    }
    // A menu popped up: the one small window besides the floating window.
    bool WaitMenu(XWindow& menu) {
        bool shown = PollFor(
            [&] {
                for (auto& w : Shown())
                    if (w.id != floating.id && w.width < 400 && w.height < 200) {
                        menu = w;
                        return true;
                    }
                return false;
            },
            30s);
        return shown && x.WaitPainted(menu);
    }
    void Shot(const std::string& name) { x.Screenshot(ArtefactDir() + "/" + name); }

    // The main window, opened from the floating window's services menu on the first service.
    void ShowMain() {
        x.Click(floating.x + 9 + 81 + 45, floating.y + 28 + 4 + 45);
        XWindow menu;
        ASSERT_TRUE(WaitMenu(menu)) << "no services menu";
        x.Click(menu.x + menu.width / 2, menu.y + menu.height / 4);
        ASSERT_TRUE(PollFor(
            [&] {
                for (auto& w : Shown())
                    if (w.width >= 800) {
                        main = w;
                        return true;
                    }
                return false;
            },
            30s))
            << "the main window did not show";
        x.WaitPainted(main);
    }

    // The phone calls the program and talks for a while, playing its tone and recording
    // what it hears.
    Process Call(const std::string& heard) {
        agent.ClearRequests();
        platform::WriteWav(dir.file("far.wav"), Tone(8000 * 60, kFarTone, kLevel));
        return Process({SIPCALL_BINARY,
                        "--server",
                        "127.0.0.1",
                        "--port",
                        std::to_string(sip.port()),
                        "--rtp-port",
                        std::to_string(FreePortPair()),
                        "--user",
                        kSpecialist,
                        "--password",
                        kSpecialistPassword,
                        "--call",
                        kAgentID,
                        "--talk",
                        "6",
                        "--codec",
                        "gsm",
                        "--play",
                        dir.file("far.wav"),
                        "--record",
                        heard},
                       dir.file("sipcall.log"));
    }

    std::vector<std::int16_t> Speakers() { return WavSamples(dir.file("speakers.wav")); }

    // The incoming-call window shows over `modal` (with no id: under the message box that
    // opens while it rings), is answered with a click on its answer button, and the call is
    // heard both ways; `modal` is still open afterwards.
    void AnswerOver(XWindow& modal, const std::string& artefact) {
        const std::string heard = dir.file(artefact + ".heard.wav");
        Process phone = Call(heard);
        XWindow ring;
        ASSERT_TRUE(WaitWindow(383, 187, ring)) << phone.log() << sip.log() << proc.log();
        ASSERT_TRUE(x.WaitPainted(ring));
        if (modal.id.empty()) {
            ASSERT_TRUE(WaitWindow(298, 198, modal)) << proc.log();
            ASSERT_TRUE(x.WaitPainted(modal));
            // A click on the edge of the box that shows above and below the ringing window
            // (the window manager raises what is clicked): the call still rings in front.
            x.Click(modal.x + modal.width / 2, modal.y + 2);
            Shot(artefact + "-box-clicked.png");
        }
        Shot(artefact + "-ringing.png");
        std::size_t before = Speakers().size();
        ASSERT_TRUE(x.Click(ring.x + 122 + 38, ring.y + 108 + 38));
        EXPECT_TRUE(WaitGone(ring)) << proc.log();
        EXPECT_TRUE(
            PollFor([&] { return LoudSecondOf(Speakers(), kFarTone, kLevel, before); }, 30s))
            << "the phone's tone never reached the speakers\n"
            << phone.log() << proc.log();
        Shot(artefact + "-answered.png");
        EXPECT_TRUE(IsShown(modal));
        EXPECT_EQ(phone.wait(60s), 0) << phone.log();
        EXPECT_TRUE(LoudSecondOf(WavSamples(heard), kMicTone, kLevel))
            << "the phone never heard the microphone\n"
            << phone.log();
        // The call frames are back in the idle view, which reports the presence, after the
        // call's record.
        EXPECT_TRUE(PollFor(
            [&] {
                bool record = false;
                for (auto& r : agent.Requests()) {
                    if (r.keyword == "SENDSTATISTIC") record = true;
                    if (record && r.keyword == "SENDPARTNERSTATE") return true;
                }
                return false;
            },
            30s))
            << proc.log();
    }

    Process proc;
    XWindow floating, main;
};

TEST_F(RingOverModalProgram, AnsweredOverSettingsWindowAndMessageBox) {
    ShowMain();
    if (HasFatalFailure()) return;

    // The settings window, from the main window's menu.
    x.Click(main.x + 25, main.y + 10);
    XWindow menu;
    ASSERT_TRUE(WaitMenu(menu)) << "no main menu";
    x.Click(menu.x + menu.width / 2, menu.y + 12);
    XWindow settings;
    ASSERT_TRUE(WaitWindow(495, 330, settings)) << proc.log();
    ASSERT_TRUE(x.WaitPainted(settings));
    AnswerOver(settings, "kalvo3-ring-over-settings");
    // The settings window has the keyboard again: Escape closes it.
    x.Run({"xdotool", "key", "Escape"});
    EXPECT_TRUE(WaitGone(settings)) << proc.log();

    // A service whose specialist is away: its box is left open.
    agent.Set("RINGCONFORM", "SIPNUMBER:\n\r-1\n\rEND.");
    x.Click(main.x + 150, main.y + 21 + 2 + 51 + 25);
    x.Click(main.x + 357 + 16 + 65, main.y + 72 + 22);
    XWindow box;
    if (!WaitWindow(298, 198, box)) Shot("kalvo3-ring-no-box.png");
    ASSERT_FALSE(box.id.empty()) << proc.log();
    ASSERT_TRUE(x.WaitPainted(box));
    AnswerOver(box, "kalvo3-ring-over-box");
    // The box closes with its own button.
    x.Click(box.x + 120 + 27, box.y + 168 + 13);
    EXPECT_TRUE(WaitGone(box)) << proc.log();

    // The caller's name cannot be read: the box saying so opens while the call rings, over
    // the middle of the screen where the incoming-call window stands.
    agent.Set("GETNAME", agentserver::Reply("not an answer", 2000));
    XWindow late;
    AnswerOver(late, "kalvo3-ring-then-box");
    x.Click(late.x + 120 + 27, late.y + 168 + 13);
    EXPECT_TRUE(WaitGone(late)) << proc.log();
}

} // namespace
