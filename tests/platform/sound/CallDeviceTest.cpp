// A call on the real sound backend opens the devices that the last device check chose, even
// when the devices listed anew would now come in another order: a ring tone between the check
// and the call must not move the device numbers under the call.
#include "platform/WavePortAudio.h"
#include "telephony/Codecs.h"
#include "tests/platform/sound/PrivateSound.h"
#include "tests/telephony/audio/AudioHarness.h"
#include "windows/SoundChannel.h"

#include <chrono>
#include <filesystem>

namespace {

class CallDevices : public audiotest::MediaTest {
  protected:
    void TearDown() override {
        OnGui([this] { codec.reset(); });
        SoundChannel().Stop();
        MediaTest::TearDown();
    }
    // The bound only keeps a device that never opens from stalling the run.
    bool OpenedSoon(const std::string& device) {
        return testsupport::PollFor([&] { return sound.Opened(device); }, std::chrono::seconds(20));
    }
    soundtest::PrivateSound sound;
    std::unique_ptr<platform::PortAudioSystem> pa;
    std::unique_ptr<TCodec> codec;
};

} // namespace

TEST_F(CallDevices, TheCallUsesTheDevicesTheCheckChoseThoughTheDevicesMovedSince) {
    sound.Devices({"speaker", "mic", "other"}, "speaker", "mic");
    pa = std::make_unique<platform::PortAudioSystem>();
    platform::SetWaveSystem(pa.get());
    OnGui([this] { codec = std::make_unique<TCodec>(&window, 1); });
    const std::vector<std::string> listed{"speaker", "mic", "other", "default"};
    ASSERT_EQ(codec->WaveOutList(), listed) << "the sound system lists the test's own devices";
    ASSERT_EQ(codec->WaveInList(), listed);
    ASSERT_EQ(codec->DevOut(), 3);
    ASSERT_EQ(codec->DevIn(), 3);

    // A device comes first now: listed anew, number 3 would be "other".
    sound.Devices({"added", "speaker", "mic", "other"}, "speaker", "mic");
    SoundChannel().PlaySamples(audiotest::Speech(800), true);
    ASSERT_TRUE(SoundChannel().Playing()) << "the ring tone plays";
    SoundChannel().Stop();
    std::filesystem::remove(sound.File("speaker"));

    OnGui([this] {
        codec->Listen(1027, &rtcp);
        codec->SetSendOpen(true);
        EXPECT_TRUE(codec->OpenIn());
    });
    EXPECT_TRUE(OpenedSoon("speaker")) << "the call plays on the chosen device";
    EXPECT_TRUE(OpenedSoon("mic")) << "the call records from the chosen device";
    OnGui([this] { codec->Close(); });
    EXPECT_FALSE(sound.Opened("other"));
    EXPECT_FALSE(sound.Opened("added"));

    // The next check, with the call over, sees the devices as they are now.
    OnGui([this] { codec->CheckDevices(); });
    EXPECT_EQ(codec->WaveOutList(),
              (std::vector<std::string>{"added", "speaker", "mic", "other", "default"}));
    EXPECT_EQ(codec->DevOut(), 4);
}
