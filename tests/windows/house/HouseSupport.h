#pragma once
// What the window-house tests share: waiting on the event loop for an outcome, watching the
// error box, and sounds heard on the WAV-file devices with a clock the test moves.
#include "platform/WaveFile.h"
#include "windows/Dispatch.h"
#include "windows/SoundChannel.h"

#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace house {

// Serves the GUI thread's events until pred holds; false when it never does (a hang guard,
// not a measure of time).
inline bool SpinUntil(const std::function<bool()>& pred, int guardMs = 20000) {
    for (int waited = 0; waited < guardMs; waited += 5) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The error box while it lives: every text it would have shown, in order.
class BoxWatch {
  public:
    BoxWatch() {
        SetErrorBoxHook([this](const QString& text) {
            std::lock_guard l(fLock);
            fTexts << text;
        });
    }
    ~BoxWatch() {
        SetErrorBoxHook(
            [](const QString& text) { ADD_FAILURE() << "error box: " << text.toStdString(); });
    }
    QStringList Texts() {
        std::lock_guard l(fLock);
        return fTexts;
    }

  private:
    std::mutex fLock;
    QStringList fTexts;
};

// A sound: n samples of a pattern that no other sound of the tests has.
inline std::vector<std::int16_t> Tone(std::size_t n, std::int16_t base) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(base + static_cast<std::int16_t>(i % 37));
    return s;
}

// The program's sounds written as WAV files into a folder of their own, played on WAV-file
// devices whose clock moves only by Advance.
class TestSounds {
  public:
    explicit TestSounds(std::string outputPath = {}) : fSystem(Config(outputPath)) {
        Ring = Tone(400, 1000);
        Ringback = Tone(300, 3000);
        Signal = Tone(250, -2000);
        platform::WriteWav(fDir.file("INCALL.wav"), Ring);
        platform::WriteWav(fDir.file("OUTCALL.wav"), Ringback);
        platform::WriteWav(fDir.file("SENDMESSAGE.wav"), Signal);
        SetSoundFolder(QString::fromStdString(fDir.path().string()));
        platform::SetWaveSystem(&fSystem);
    }
    ~TestSounds() {
        SoundChannel().Stop();
        platform::SetWaveSystem(nullptr);
        SetSoundFolder(QStringLiteral(":/sounds"));
    }
    void Advance(std::size_t samples) { fSystem.Advance(samples); }
    std::vector<std::int16_t> Played() { return fSystem.Played(); }

    std::vector<std::int16_t> Ring, Ringback, Signal;

  private:
    static platform::WavFileConfig Config(const std::string& outputPath) {
        platform::WavFileConfig c;
        c.outputPath = outputPath;
        c.realTime = false;
        return c;
    }
    testsupport::TempDir fDir;
    platform::WavFileSystem fSystem;
};

// a, then b, ... as one sample run.
inline std::vector<std::int16_t> Join(std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<std::int16_t> Head(const std::vector<std::int16_t>& s, std::size_t n) {
    return {s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(n, s.size()))};
}

} // namespace house
