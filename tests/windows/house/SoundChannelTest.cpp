// The one sound channel, heard on the WAV-file devices.
#include "HouseSupport.h"

using namespace house;

// One scenario: run plays on the fresh TestSounds it gets, moves its clock and returns the samples
// the devices should have taken.
struct ChannelCase {
    const char* name;
    // Plays and moves the clock; returns what should have been heard.
    std::function<std::vector<std::int16_t>(TestSounds&)> run;
};

TEST(SoundChannel, PlaysReplacesLoopsAndStops) {
    const std::vector<ChannelCase> table = {
        {"once",
         [](TestSounds& s) {
             // Each call makes its own SoundChannel(); the cases expect all of them to drive one
             // channel, so a later Play or Stop reaches this sound.
             SoundChannel().Play("SENDMESSAGE", false);
             s.Advance(s.Signal.size() * 3);
             return s.Signal;
         }},
        {"looping, seamless",
         [](TestSounds& s) {
             SoundChannel().Play("OUTCALL", true);
             s.Advance(s.Ringback.size() * 3 + 10);
             // With Ringback of N samples, 3N + 10 samples of time give three whole turns back to
             // back, then its first 10 samples.
             return Join({s.Ringback, s.Ringback, s.Ringback, Head(s.Ringback, 10)});
         }},
        {"a new sound replaces the one playing",
         [](TestSounds& s) {
             SoundChannel().Play("OUTCALL", true);
             s.Advance(120);
             SoundChannel().Play("INCALL", true);
             s.Advance(s.Ring.size() + 5);
             return Join({Head(s.Ringback, 120), s.Ring, Head(s.Ring, 5)});
         }},
        {"stop is heard at once",
         [](TestSounds& s) {
             SoundChannel().Play("INCALL", true);
             s.Advance(70);
             SoundChannel().Stop();
             s.Advance(s.Ring.size() * 2);
             return Head(s.Ring, 70);
         }},
        {"a missing sound stops the one playing",
         [](TestSounds& s) {
             SoundChannel().Play("INCALL", true);
             s.Advance(30);
             // An unknown name plays nothing and also ends the ring, so only the ring's first 30
             // samples are heard.
             SoundChannel().Play("NOSUCHSOUND", false);
             s.Advance(s.Ring.size());
             return Head(s.Ring, 30);
         }},
    };
    for (auto& c : table) {
        SCOPED_TRACE(c.name);
        TestSounds sounds;
        auto expected = c.run(sounds);
        EXPECT_EQ(sounds.Played(), expected);
    }
}

TEST(SoundChannel, LoopKeepsPlayingBeyondWhatWasQueuedFirst) {
    TestSounds sounds;
    SoundChannel().Play("INCALL", true);
    // 10 rounds of 15000 samples make 150000 in all; each round first waits for at least 16000
    // queued, more than the step it then plays.
    const std::size_t step = 15000, rounds = 10;
    for (std::size_t i = 0; i < rounds; ++i) {
        // The turns played come back to the queue; the device never runs dry.
        ASSERT_TRUE(SpinUntil([] { return SoundChannel().QueuedSamples() >= 16000; }));
        sounds.Advance(step);
    }
    auto played = sounds.Played();
    ASSERT_EQ(played.size(), step * rounds);
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], sounds.Ring[i % sounds.Ring.size()]) << "sample " << i;
}
