// The codec facade: device choice, routing, the settings it keeps for both paths, the codec
// change during a call, and that a call's audio stops cleanly whatever its receive thread is
// doing.
#include "AudioHarness.h"
#include "telephony/Codecs.h"

#include <atomic>
#include <future>

using namespace audiotest;

namespace {

// Tests the codec facade against the WAV-file sound devices and the UDP peer from MediaTest.
// Facade builds the codec on the GUI thread and hooks the window's capture callback into it. Each
// test then calls the codec inside OnGui, as the window would, and advances device time with
// Advance. It reads what reached the peer as RTP payloads of type 3 (GSM path) or 8 (A-law path).
// TearDown destroys the codec on the GUI thread before the base clears the sound system and main
// thread it still uses.
class Facade : public MediaTest {
  protected:
    void SetUp() override {
        // Set before the base SetUp, which builds the WavFileSystem from config; set afterwards,
        // the input device would not play this speech.
        config.inputSamples = Speech(8000);
        MediaTest::SetUp();
    }
    void Make(std::uint8_t type) {
        OnGui([&] { codec = std::make_unique<TCodec>(&window, type); });
        // The hook reads `codec` each time a buffer arrives, so after a ChangeCodec or a new Make
        // the buffers still reach whichever facade is current.
        window.capture = [this](platform::WaveIn& d, platform::WaveHeader& h) {
            codec->WaveInMessage(d, h);
        };
    }
    // Runs Close on the GUI thread, after `before` in the same task. The bound only keeps a
    // Close that never returns from stalling the run; how long it takes is measured in bench/.
    bool CloseReturns(std::function<void()> before = {}) {
        // The promise is shared with the posted task, so a task that finishes after the 20 s wait
        // has given up still sets a live promise.
        auto done = std::make_shared<std::promise<void>>();
        auto returned = done->get_future();
        gui.post([this, before, done] {
            if (before) before();
            codec->Close();
            done->set_value();
        });
        // False only means Close had not returned within the bound; the task may still be running
        // on the GUI thread.
        return returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    void TearDown() override {
        OnGui([this] { codec.reset(); });
        MediaTest::TearDown();
    }
    std::unique_ptr<TCodec> codec;
};

} // namespace

TEST_F(Facade, PreferredDevicesAreChosenByNameWithoutRegardToCase) {
    struct Case {
        const char* what;
        std::vector<std::string> outs, ins;
        std::string prefOut, prefIn;
        bool available;
        int devOut, devIn;
    };
    const std::string longName = "A very long device name of more than thirty-one characters";
    // Worked case: prefOut "HEADSET" matches "Headset" at index 1 despite case; with an empty
    // direction the index is -1 and the codec reports itself unavailable.
    const Case cases[] = {
        {"preferred second, other case",
         {"Speakers", "Headset"},
         {"Mic", "USB mic"},
         "HEADSET",
         "usb MIC",
         true,
         1,
         1},
        {"no match: the first", {"Speakers", "Headset"}, {"Mic"}, "Hdmi", "", true, 0, 0},
        {"a long name compared as the system cuts it",
         {"x", longName},
         {"Mic"},
         longName,
         "",
         true,
         1,
         0},
        {"no record device", {"Speakers"}, {}, "", "", false, 0, -1},
        {"no playback device", {}, {"Mic"}, "", "", false, -1, 0},
    };
    Make(0);
    for (const auto& c : cases) {
        auto lastIns = codec->WaveInList();
        // Each call changes the device set once, so the five cases produce the five device changes
        // counted at the end.
        sys->SetDevices(c.outs, c.ins, c.prefOut, c.prefIn);
        bool ok = false;
        OnGui([&] { ok = codec->CheckDevices(); });
        EXPECT_EQ(ok, c.available) << c.what;
        EXPECT_EQ(codec->isAvaliable(), c.available) << c.what;
        EXPECT_EQ(codec->DevOut(), c.devOut) << c.what;
        EXPECT_EQ(codec->DevIn(), c.devIn) << c.what;
        EXPECT_EQ(codec->WaveInCount(), static_cast<int>(c.ins.size())) << c.what;
        // WaveInCount follows the new list, but with no input devices the name list keeps the
        // previous entries.
        if (c.ins.empty()) {
            EXPECT_EQ(codec->WaveInList(), lastIns) << c.what << ": the list stays as it was";
        }
        // Listed names are at most 31 characters, which is why the long preferred name must still
        // match index 1 once cut.
        for (const auto& n : codec->WaveOutList())
            EXPECT_LE(n.size(), 31u);
        // Both paths get the choice, whatever the codec.
        EXPECT_EQ(codec->gsm().DevOut(), c.devOut) << c.what;
        EXPECT_EQ(codec->g711a().DevOut(), c.devOut) << c.what;
    }
    // Device-change notices are handled on the GUI thread; draining first makes the count
    // complete.
    gui.drain();
    EXPECT_EQ(window.DeviceChanges(), 5) << "every change of the devices reaches the window";
}

namespace {

// A sound system that, like the real one, learns which devices are preferred only from the
// listing that names them: asked before it has listed a direction, it names none.
class ListsBeforeItPrefers : public platform::WaveSystem {
  public:
    // "default" is the third output and the second input, so the expected choices are 2 and 1, not
    // the first card.
    std::vector<std::string> OutputDevices() override {
        outListed = true;
        return {"Built-in card (hw:0,0)", "HDMI (hw:0,3)", "default"};
    }
    std::vector<std::string> InputDevices() override {
        inListed = true;
        return {"Built-in card (hw:0,0)", "default"};
    }
    std::string PreferredOutput() override { return outListed ? "default" : ""; }
    std::string PreferredInput() override { return inListed ? "default" : ""; }
    // Opens always fail, so only device choice is exercised by this system.
    int OpenOut(platform::WaveOutHandle&, int, const platform::WaveFormat&) override {
        return platform::MMSYSERR_NODRIVER;
    }
    int OpenIn(platform::WaveInHandle&, int, const platform::WaveFormat&,
               platform::WaveWindow*) override {
        return platform::MMSYSERR_NODRIVER;
    }
    void WatchDevices(platform::WaveWindow*) override {}
    bool outListed = false, inListed = false;
};

} // namespace

TEST_F(Facade, TheStartPicksThePreferredDevicesOfASystemThatNamesThemOnlyOnceListed) {
    ListsBeforeItPrefers fresh;
    // Installed before Make so the codec's start lists and asks this system; the real one is
    // restored only after the codec is destroyed, because `fresh` dies with the test.
    platform::SetWaveSystem(&fresh);
    Make(0);
    EXPECT_EQ(codec->DevOut(), 2) << "playback on the system's default, not on the first card";
    EXPECT_EQ(codec->DevIn(), 1) << "recording from the system's default";
    EXPECT_EQ(codec->gsm().DevOut(), 2);
    EXPECT_EQ(codec->gsm().DevIn(), 1);
    OnGui([this] { codec.reset(); });
    platform::SetWaveSystem(sys.get());
}

TEST_F(Facade, MuteAndDevicesOutliveACodecChange) {
    Make(0);
    OnGui([this] {
        codec->SetNoMicro(true);
        codec->SetDevOut(0);
        codec->SetDevIn(0);
        // Mute and both device choices are set on the GSM path before switching, so the test
        // checks that they carry to the A-law path.
        codec->ChangeCodec(1);
    });
    EXPECT_EQ(codec->codecType(), 1);
    EXPECT_TRUE(codec->NoMicro());
    EXPECT_TRUE(codec->g711a().NoMicro()) << "the microphone stays muted on the new codec";
    EXPECT_EQ(codec->g711a().DevIn(), 0);
    // Muted on the new codec: its captured audio does not leave.
    OnGui([this] {
        codec->Listen(1027, &rtcp);
        codec->SetSendOpen(true);
        ASSERT_TRUE(codec->OpenIn());
    });
    // 320 samples would make two 160-sample A-law frames; while muted none may arrive within 200
    // ms.
    Advance(320);
    EXPECT_TRUE(peer.Payloads(8, 1, 200).empty());
    OnGui([this] { codec->SetNoMicro(false); });
    Advance(160);
    EXPECT_EQ(peer.Payloads(8, 1).size(), 1u);
}

TEST_F(Facade, ACodecChangeDuringACallWaitsForTheEndOfItsMedia) {
    Make(0);
    OnGui([this] {
        codec->Listen(1027, &rtcp);
        codec->SetSendOpen(true);
        ASSERT_TRUE(codec->OpenIn());
        // Requested while input is open, so the switch waits: the type stays 0 and GSM packets
        // keep flowing until Close applies it.
        codec->ChangeCodec(1);
    });
    EXPECT_EQ(codec->codecType(), 0);
    Advance(320);
    EXPECT_EQ(peer.Payloads(3, 2).size(), 2u) << "the call goes on in GSM";
    EXPECT_TRUE(codec->Active());
    OnGui([this] { codec->Close(); });
    EXPECT_EQ(codec->codecType(), 1);
    EXPECT_FALSE(codec->gsm().Active());
    EXPECT_EQ(sys->OpenInputs(), 0u);
    EXPECT_EQ(sys->OpenOutputs(), 0u);
}

TEST_F(Facade, AnUnknownCodecRoutesNothing) {
    // Type 2 is neither path, so every call below must be a no-op that sends nothing and posts no
    // event.
    Make(2);
    bool opened = true;
    OnGui([&] {
        codec->Listen(1027, &rtcp);
        opened = codec->OpenIn();
        codec->Play(std::string(320, 'x'));
        codec->SendDTMF(1);
        codec->Close();
    });
    EXPECT_FALSE(opened);
    EXPECT_FALSE(codec->Active());
    EXPECT_EQ(sys->OpenInputs() + sys->OpenOutputs(), 0u);
    EXPECT_TRUE(peer.Payloads(3, 1, 200).empty());
    EXPECT_TRUE(window.Events().empty());
}

TEST_F(Facade, EachCallStartsWithTheSendGateShut) {
    Make(1);
    OnGui([this] {
        // Opened before Listen; the expectation below shows a new call shuts the gate again.
        codec->SetSendOpen(true);
        codec->Listen(1027, &rtcp);
        ASSERT_TRUE(codec->OpenIn());
    });
    EXPECT_FALSE(codec->SendOpen());
    Advance(160);
    auto p = peer.Payloads(8, 1);
    ASSERT_EQ(p.size(), 1u);
    // 160 bytes of 0xD5 is what the test takes as silence; real speech only goes out after the
    // gate is opened during the call.
    EXPECT_EQ(p[0], std::string(160, '\xD5')) << "silence until the window opens the gate";
    OnGui([this] { codec->SetSendOpen(true); });
    Advance(160);
    p = peer.Payloads(8, 1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0], std::string(160, '\xD5'));
}

TEST_F(Facade, CloseStopsABlockedReceiveThreadWithoutWaitingForTheWindow) {
    // Run for both codec types, each with a fresh codec from Make.
    for (std::uint8_t type : {0, 1}) {
        Make(type);
        // Listen and Close in one task of the GUI thread: the receive thread's start event
        // cannot be handled before Close, which must not wait for it.
        bool opened = false;
        ASSERT_TRUE(CloseReturns([&] {
            codec->Listen(1027, &rtcp);
            opened = codec->OpenIn();
        })) << "Close waits for the window "
            << int(type);
        EXPECT_TRUE(opened) << int(type);
        EXPECT_FALSE(codec->Active()) << int(type);
        EXPECT_EQ(sys->OpenInputs() + sys->OpenOutputs(), 0u) << int(type);
        // A thread blocked in its read.
        OnGui([&] { codec->Listen(1027, &rtcp); });
        // Waits for the thread's start event, then 20 ms more, so the thread is most likely
        // blocked in its read when Close runs.
        ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(CloseReturns()) << "Close waits for the blocked read " << int(type);
        EXPECT_FALSE(codec->Active()) << int(type);
        EXPECT_EQ(sys->OpenInputs() + sys->OpenOutputs(), 0u) << int(type);
        // The socket stays usable for the next call.
        window.Clear();
        OnGui([&] { codec->Listen(1027, &rtcp); });
        // 33 bytes for type 3, 160 bytes for type 8; Received waits for one payload event of code
        // 1 on the reopened socket.
        peer.Send(LocalPort(), type == 0 ? 3 : 8, std::string(type == 0 ? 33 : 160, '\x55'));
        EXPECT_TRUE(Received(1)) << int(type);
        // Reset and clear so the next type's Make and event counts start from nothing.
        OnGui([&] { codec.reset(); });
        window.Clear();
    }
}

TEST_F(Facade, AThousandCallsUnderTrafficStopCleanly) {
    Make(0);
    std::atomic<bool> run{true};
    // Floods both payload types about every 200 µs, so every Close meets a receive thread with
    // traffic pending.
    std::thread flood([&] {
        std::string frame(33, '\x11');
        std::string alaw(160, '\x22');
        while (run.load()) {
            peer.Send(LocalPort(), 3, frame);
            peer.Send(LocalPort(), 8, alaw);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 1000; ++i) {
        OnGui([&] {
            // Switch at the 501st call, between calls, so the final type must be 1.
            if (i == 500) codec->ChangeCodec(1);
            codec->Listen(1027, &rtcp);
            // Only some cycles open input or advance time, mixing Close from different states.
            if (i % 3 == 0) codec->OpenIn();
            if (i % 7 == 0) sys->Advance(320);
            codec->Close();
        });
    }
    // Stop the flood before joining, since it keeps reading LocalPort from the RTP client.
    run.store(false);
    flood.join();
    EXPECT_EQ(codec->codecType(), 1);
    EXPECT_EQ(sys->OpenInputs() + sys->OpenOutputs(), 0u);
    EXPECT_FALSE(codec->Active());
}
