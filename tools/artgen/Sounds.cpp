// The program's sounds, synthesised: every tone burst holds whole periods and starts and ends
// at zero, so a looping sound joins without a click.
#include "Sounds.h"

#include <QFile>
#include <QtEndian>
#include <cmath>
#include <numbers>

namespace artgen {

namespace {

constexpr int kRate = 8000;
constexpr double kLevel = 0.45 * 32767.0;

int Samples(double seconds) {
    return static_cast<int>(std::lround(seconds * kRate));
}

// A raised-cosine edge keeps the start and end of a burst soft.
double Edge(int i, int n, int fade) {
    if (fade <= 0) return 1.0;
    double g = 1.0;
    if (i < fade) g = 0.5 - 0.5 * std::cos(std::numbers::pi * i / fade);
    const int fromEnd = n - 1 - i;
    if (fromEnd < fade) g = std::min(g, 0.5 - 0.5 * std::cos(std::numbers::pi * fromEnd / fade));
    return g;
}

void Silence(std::vector<int16_t>& out, double seconds) {
    out.insert(out.end(), Samples(seconds), 0);
}

// A tone of `seconds` whose length is rounded to whole periods of `hz`.
void Tone(std::vector<int16_t>& out, double hz, double seconds, double fadeSeconds,
          double harmonic = 0.0, double decay = 0.0) {
    const double periods = std::max(1.0, std::round(hz * seconds));
    const int n = Samples(periods / hz);
    const int fade = Samples(fadeSeconds);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = std::sin(2 * std::numbers::pi * hz * t) +
                   harmonic * std::sin(4 * std::numbers::pi * hz * t);
        v /= 1.0 + harmonic;
        if (decay > 0) v *= std::exp(-decay * t);
        out.push_back(static_cast<int16_t>(std::lround(kLevel * v * Edge(i, n, fade))));
    }
}

std::vector<int16_t> Ring() {
    // A telephone trill: 700 and 900 Hz alternating twenty times a second; each 50 ms step
    // holds whole periods of its tone, so the steps meet at zero phase.
    std::vector<int16_t> out;
    const int step = Samples(0.05);
    const int steps = 30;
    const int n = step * steps;
    const int fade = Samples(0.01);
    for (int i = 0; i < n; ++i) {
        const double hz = (i / step) % 2 == 0 ? 700.0 : 900.0;
        const double t = static_cast<double>(i % step) / kRate;
        const double v = std::sin(2 * std::numbers::pi * hz * t);
        out.push_back(static_cast<int16_t>(std::lround(kLevel * v * Edge(i, n, fade))));
    }
    Silence(out, 1.5);
    return out;
}

std::vector<int16_t> Ringback() {
    std::vector<int16_t> out;
    Tone(out, 425.0, 1.0, 0.01);
    Silence(out, 4.0);
    return out;
}

std::vector<int16_t> Chime() {
    std::vector<int16_t> out;
    Tone(out, 880.0, 0.15, 0.004, 0.2, 6.0);
    Tone(out, 1320.0, 0.25, 0.004, 0.2, 8.0);
    Silence(out, 0.02);
    return out;
}

std::vector<int16_t> Greeting() {
    std::vector<int16_t> out;
    Silence(out, 0.2);
    const double notes[] = {523.25, 659.25, 783.99, 659.25};
    for (double hz : notes) {
        Tone(out, hz, 0.3, 0.02, 0.3, 1.5);
        Silence(out, 0.05);
    }
    Tone(out, 1046.5, 0.7, 0.03, 0.3, 2.5);
    Silence(out, 0.3);
    return out;
}

void Put16(QByteArray& b, quint16 v) {
    char c[2];
    qToLittleEndian(v, c);
    b.append(c, 2);
}

void Put32(QByteArray& b, quint32 v) {
    char c[4];
    qToLittleEndian(v, c);
    b.append(c, 4);
}

} // namespace

std::vector<int16_t> Synthesise(const QString& kind) {
    if (kind == "ring") return Ring();
    if (kind == "ringback") return Ringback();
    if (kind == "chime") return Chime();
    if (kind == "greeting") return Greeting();
    return {};
}

bool WriteWav(const QString& path, const std::vector<int16_t>& samples) {
    const quint32 dataBytes = static_cast<quint32>(samples.size() * 2);
    QByteArray b;
    b.append("RIFF");
    Put32(b, 36 + dataBytes);
    b.append("WAVEfmt ");
    Put32(b, 16);
    Put16(b, 1); // PCM
    Put16(b, 1); // mono
    Put32(b, kRate);
    Put32(b, kRate * 2);
    Put16(b, 2);
    Put16(b, 16);
    b.append("data");
    Put32(b, dataBytes);
    for (int16_t s : samples)
        Put16(b, static_cast<quint16>(s));
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(b) == b.size();
}

} // namespace artgen
