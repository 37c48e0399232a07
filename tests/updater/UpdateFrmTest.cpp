// The update window and the splash in the program's application object: the window stays
// served while a download waits on a silent server, and the partner's logo shows whatever
// picture format the server sent under the name logo.jpg.
#include "service/Params.h"
#include "service/md5.h"
#include "support/InetUpdater.h"
#include "tests/updater/UpdateServer.h"
#include "windows/U_UpdateFrm.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTimer>
#include <filesystem>
#include <set>

using namespace testsupport;
using namespace updatertest;
namespace fs = std::filesystem;

namespace {

// The working directory for the length of a test.
class InFolder {
  public:
    explicit InFolder(const fs::path& dir) : fBefore(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(fBefore); }

  private:
    fs::path fBefore;
};

std::size_t Colours(const QImage& image) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            seen.insert(image.pixel(x, y));
    return seen.size();
}

TEST(UpdateWindow, StaysServedAndPaintedWhileADownloadWaits) {
    SilentDownload d(2000);
    ASSERT_TRUE(d.ready());
    TempDir dir;
    TUpdateSetup setup;
    setup.InfoURL = d.server.InfoUrl();
    setup.WorkingDir = dir.path();
    std::vector<QString> boxes;
    TUpdaterUi ui = QtUpdaterUi([&](const QString& text) { boxes.push_back(text); });

    // Ticks of the GUI thread's own timer while the download waits on the worker.
    int ticksWithWindow = 0;
    std::size_t colours = 0;
    QTimer tick;
    tick.setInterval(50);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!UpdateFrm || !UpdateFrm->isVisible()) return;
        ++ticksWithWindow;
        EXPECT_TRUE(UpdateFrm->Image1->isVisible());
        colours = std::max(colours, Colours(UpdateFrm->grab().toImage()));
    });
    tick.start();

    CheckForUpdates(setup, ui);

    tick.stop();
    EXPECT_GT(ticksWithWindow, 0);
    EXPECT_GT(colours, 1u) << "the update window was never painted";
    EXPECT_EQ(UpdateFrm, nullptr);
    EXPECT_EQ(boxes, std::vector<QString>{QString::fromUtf8("загрузка не удалась!")});
    EXPECT_FALSE(fs::exists(dir.path() / "TeamViewer" / "TeamViewer"));
}

QByteArray Encoded(const char* format, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(200, 80, 20));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

TEST(Splash, LogoIsReadByItsContent) {
    // Qt writes no GIF: a 1 by 1 one by hand.
    static const unsigned char kGif[] = {'G', 'I', 'F',  '8',  '9',  'a', 1,   0, 1,   0,    0x80,
                                         0,   0,   0xff, 0xff, 0xff, 0,   0,   0, '!', 0xf9, 4,
                                         1,   0,   0,    0,    0,    ',', 0,   0, 0,   0,    1,
                                         0,   1,   0,    0,    2,    2,   'D', 1, 0,   ';'};
    struct {
        const char* name;
        QByteArray bytes;
        QSize shown;
    } cases[] = {
        {"JPEG", Encoded("JPG", {120, 80}), {120, 80}},
        {"PNG", Encoded("PNG", {121, 81}), {121, 81}},
        {"BMP", Encoded("BMP", {122, 82}), {122, 82}},
        {"GIF", QByteArray(reinterpret_cast<const char*>(kGif), sizeof kGif), {1, 1}},
        {"not a picture", QByteArray("<html>no logo</html>"), {375, 250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        InFolder in(dir.path());
        WriteFile(dir.file("logo.jpg"), c.bytes.toStdString());
        TUpdateFrm splash;
        splash.isSplash = true;
        splash.FormShow();
        EXPECT_EQ(splash.Image2->pixmap().size(), c.shown);
        EXPECT_EQ(splash.size(), c.shown);
    }
}

} // namespace
