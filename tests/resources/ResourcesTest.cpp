// The embedded pictures and sounds, checked against the catalogue they are made from.
#include "windows/Resources.h"
#include "../support/TestSupport.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;

// A file that fails to open fails the test but yields an empty object, so the loops that follow
// see no entries.
QJsonObject Catalogue() {
    QFile f(QString::fromStdString(testsupport::SourceDir() + "/tools/artgen/catalogue.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Entries with "list" belong to an image list and are found by index. Other entries are single
// pictures found by name.
QString PathOf(const QJsonObject& e) {
    if (e.contains("list"))
        return resources::PicturePath(e["window"].toString(), e["list"].toString(),
                                      e["index"].toInt());
    return resources::PicturePath(e["window"].toString(), e["name"].toString());
}

// "size" is [width, height].
QSize SizeOf(const QJsonObject& e) {
    const QJsonArray s = e["size"].toArray();
    return {s[0].toInt(), s[1].toInt()};
}

// Mean brightness, transparent pixels counting as black, so that pictures of one shape compare.
double MeanLuminance(const QImage& image) {
    // Premultiplied ARGB keeps a zero colour wherever alpha is zero.
    const QImage img = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            sum += qGray(img.pixel(x, y));
    return sum / (img.width() * img.height());
}

struct Wav {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    std::vector<int16_t> samples;
};

// A plain RIFF reader: the format chunk and the data chunk, wherever they lie.
Wav ReadWav(const QByteArray& b) {
    Wav w;
    // A buffer without the RIFF and WAVE header yields zero fields and no samples.
    if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE") return w;
    qsizetype pos = 12;
    while (pos + 8 <= b.size()) {
        const QByteArray id = b.mid(pos, 4);
        const quint32 len = qFromLittleEndian<quint32>(b.constData() + pos + 4);
        const char* body = b.constData() + pos + 8;
        // Reading stops at the first chunk that runs past the buffer's end.
        if (pos + 8 + static_cast<qsizetype>(len) > b.size()) break;
        // Channels sit at offset 2, rate at 4 and bits per sample at 14 of the format body, all
        // little-endian.
        if (id == "fmt " && len >= 16) {
            w.channels = qFromLittleEndian<quint16>(body + 2);
            w.rate = static_cast<int>(qFromLittleEndian<quint32>(body + 4));
            w.bits = qFromLittleEndian<quint16>(body + 14);
        } else if (id == "data") {
            // The data is read as 16-bit samples. An odd last byte is dropped.
            for (quint32 i = 0; i + 1 < len; i += 2)
                w.samples.push_back(qFromLittleEndian<qint16>(body + i));
        }
        // Chunks are padded to an even length: a chunk of length 5 moves pos on by 14.
        pos += 8 + len + (len & 1);
    }
    return w;
}

std::string Soxi(const std::string& option, const std::string& file) {
    testsupport::TempDir dir;
    // The command's output is written to a file in a temporary directory, and log() returns it.
    testsupport::Process p({"soxi", option, file}, dir.file("out"));
    EXPECT_EQ(p.wait(30s), 0) << p.log();
    std::string out = p.log();
    // Trailing line ends are cut, so the output compares with plain values.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

TEST(Pictures, EveryPictureOfTheCatalogueIsEmbeddedAtItsSize) {
    const QJsonArray pictures = Catalogue()["pictures"].toArray();
    // Requiring more than 60 entries keeps an empty catalogue from passing without checks.
    ASSERT_GT(pictures.size(), 60);
    for (const QJsonValue& v : pictures) {
        const QJsonObject e = v.toObject();
        SCOPED_TRACE(PathOf(e).toStdString());
        const QImage image(PathOf(e));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), SizeOf(e));
        // Nothing is drawn as an empty picture.
        EXPECT_GT(MeanLuminance(image), 0.5);
    }
}

TEST(Pictures, TheNamesOfTheWindowsMatchTheCatalogue) {
    // Each "window/list" key holds its indices, for example index 0 through 2 for a list of three
    // pictures.
    std::map<QString, std::set<int>> lists; // "window/list" -> indices
    std::set<QString> singles;
    for (const QJsonValue& v : Catalogue()["pictures"].toArray()) {
        const QJsonObject e = v.toObject();
        if (e.contains("list"))
            lists[e["window"].toString() + "/" + e["list"].toString()].insert(e["index"].toInt());
        else
            singles.insert(e["window"].toString() + "/" + e["name"].toString());
    }
    std::set<QString> named;
    for (const resources::ImageList& l : resources::kImageLists) {
        const QString key = QString::fromLatin1(l.window) + "/" + QString::fromLatin1(l.list);
        SCOPED_TRACE(key.toStdString());
        named.insert(key);
        ASSERT_TRUE(lists.count(key));
        // Indices run from 0 without a gap, so a list loads up to its first missing picture.
        EXPECT_EQ(static_cast<int>(lists[key].size()), l.count);
        EXPECT_EQ(*lists[key].rbegin(), l.count - 1);
        for (int i = 0; i < l.count; ++i)
            EXPECT_EQ(resources::LoadPicture(l, i).size(), QSize(l.width, l.height)) << i;
        // The index one past the end loads nothing.
        EXPECT_TRUE(resources::LoadPicture(l, l.count).isNull());
        EXPECT_TRUE(QFile::exists(resources::ImageListPrefix(l) + "/0.png"));
    }
    // The reverse check: every list in the catalogue has an entry in kImageLists.
    for (const auto& [key, indices] : lists)
        EXPECT_TRUE(named.count(key)) << key.toStdString() << " has no name in Resources.h";

    std::set<QString> namedSingles;
    for (const resources::Picture& p : resources::kPictures) {
        const QString key = QString::fromLatin1(p.window) + "/" + QString::fromLatin1(p.name);
        namedSingles.insert(key);
        EXPECT_EQ(resources::LoadPicture(p).size(), QSize(p.width, p.height)) << key.toStdString();
    }
    // Set equality catches single pictures missing on either side.
    EXPECT_EQ(namedSingles, singles);
}

TEST(Pictures, HoverIsLighterAndPressedDarkerForEveryButton) {
    std::map<QString, std::map<QString, QImage>> buttons; // button -> state -> picture
    for (const QJsonValue& v : Catalogue()["pictures"].toArray()) {
        const QJsonObject e = v.toObject();
        if (e.contains("button"))
            buttons[e["button"].toString()][e["state"].toString()] = QImage(PathOf(e));
    }
    // Every button has exactly three states. Hover must be brighter, and pressed darker, than
    // normal by more than one grey level.
    ASSERT_GE(buttons.size(), 11u);
    for (auto& [name, states] : buttons) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(states.size(), 3u);
        const double normal = MeanLuminance(states["normal"]);
        EXPECT_GT(MeanLuminance(states["hover"]), normal + 1.0);
        EXPECT_LT(MeanLuminance(states["pressed"]), normal - 1.0);
    }
}

TEST(Pictures, TheIncomingCallMaskCoversExactlyTheUnkeyedPixels) {
    // The window is shaped by its fuchsia key colour: no pixel of the background may blend
    // with fuchsia at the edge, and the mask must cut exactly there.
    const QImage back = resources::LoadPicture(resources::RefuseAcceptCallFrmImage1)
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    const QImage mask = resources::LoadPicture(resources::RefuseAcceptCallFrmImage1Mask)
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(back.size(), mask.size());
    int shown = 0;
    for (int y = 0; y < back.height(); ++y)
        for (int x = 0; x < back.width(); ++x) {
            const QRgb b = back.pixel(x, y);
            const QRgb m = mask.pixel(x, y);
            const bool keyed = b == qRgb(255, 0, 255);
            // The mask is pure black or pure white, white exactly where the background is fuchsia.
            ASSERT_TRUE(m == qRgb(0, 0, 0) || m == qRgb(255, 255, 255)) << x << "," << y;
            ASSERT_EQ(m == qRgb(255, 255, 255), keyed) << x << "," << y;
            // No shown pixel may have red 250 or more with green 10 or less. Such a pixel would
            // blend with the key colour.
            ASSERT_TRUE(keyed || qRed(b) < 250 || qGreen(b) > 10) << x << "," << y;
            shown += keyed ? 0 : 1;
        }
    // The corners are cut, the body is shown.
    EXPECT_EQ(back.pixel(0, 0), qRgb(255, 0, 255));
    // More than 90% of pixels are shown: for a 100×100 image that means over 9000.
    EXPECT_GT(shown, back.width() * back.height() * 9 / 10);
}

TEST(Sounds, EverySoundIsEightKilohertzSixteenBitMonoAndAudible) {
    for (const QJsonValue& v : Catalogue()["sounds"].toArray()) {
        const QString name = v.toObject()["name"].toString();
        SCOPED_TRACE(name.toStdString());
        QFile f(resources::SoundPath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const Wav w = ReadWav(f.readAll());
        EXPECT_EQ(w.rate, 8000);
        EXPECT_EQ(w.channels, 1);
        EXPECT_EQ(w.bits, 16);
        ASSERT_FALSE(w.samples.empty());
        int peak = 0;
        for (int16_t s : w.samples)
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        // The peak must exceed 8000 of the 16-bit range.
        EXPECT_GT(peak, 8000);
    }
}

TEST(Sounds, RingAndRingbackLoopWithoutAJump) {
    for (const char* name : {resources::INCALL, resources::OUTCALL}) {
        SCOPED_TRACE(name);
        QFile f(resources::SoundPath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const Wav w = ReadWav(f.readAll());
        ASSERT_GT(w.samples.size(), 8000u);
        int largestStep = 0;
        // The largest jump between neighbouring samples in the sound.
        for (size_t i = 1; i < w.samples.size(); ++i)
            largestStep = std::max(largestStep, std::abs(w.samples[i] - w.samples[i - 1]));
        // The jump from the last sample back to the first must be no larger than any jump inside
        // the sound, so looping adds none.
        const int wrap = std::abs(w.samples.front() - w.samples.back());
        EXPECT_LE(wrap, largestStep);
        // The loop starts and ends quietly, so it joins at silence.
        EXPECT_LE(std::abs(static_cast<int>(w.samples.front())), 64);
        EXPECT_LE(std::abs(static_cast<int>(w.samples.back())), 64);
    }
}

TEST(Sounds, SoxReadsEverySoundAsWrittenAndTheSignalIsShort) {
    // A missing soxi fails the test rather than skipping it.
    if (!testsupport::HaveCommand("soxi")) GTEST_FAIL() << "soxi is missing (sox package)";
    testsupport::TempDir dir;
    for (const QJsonValue& v : Catalogue()["sounds"].toArray()) {
        const QString name = v.toObject()["name"].toString();
        SCOPED_TRACE(name.toStdString());
        const std::string file = dir.file(name.toStdString() + ".wav");
        ASSERT_TRUE(QFile::copy(resources::SoundPath(name), QString::fromStdString(file)));
        EXPECT_EQ(Soxi("-r", file), "8000");
        EXPECT_EQ(Soxi("-c", file), "1");
        EXPECT_EQ(Soxi("-b", file), "16");
        EXPECT_EQ(Soxi("-e", file), "Signed Integer PCM");
        // -D prints the duration in seconds.
        const double seconds = std::atof(Soxi("-D", file).c_str());
        EXPECT_GT(seconds, 0.1);
        // Only the message sound has an upper limit on its length.
        if (name == resources::SENDMESSAGE) {
            EXPECT_LT(seconds, 2.0);
        }
    }
}
