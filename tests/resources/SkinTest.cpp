// The skin's style sheet and fonts.
#include "windows/Skin.h"
#include "../support/TestSupport.h"
#include "windows/Resources.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Filled by Collect while a Skin fixture test runs, and cleared in SetUp so each test sees only
// its own messages.
QStringList Warnings;

// Keeps everything above info level (warnings, criticals, fatals), so a style-sheet complaint
// reported through Qt's message handler lands in Warnings and fails the test.
void Collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) Warnings << text;
}

// A missing catalogue fails the EXPECT but does not stop the test. The empty JSON then gives an
// empty list, which the size assertion in the first test catches.
QStringList SkinSections() {
    QFile f(QString::fromStdString(testsupport::SourceDir() + "/tools/artgen/catalogue.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList sections;
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll())["skinSections"].toArray())
        sections << v.toObject()["section"].toString();
    return sections;
}

QString Sheet() {
    QFile f(QString::fromLatin1(resources::kSkinPath));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QString::fromUtf8(f.readAll());
}

// grab renders the widget off-screen, so no window is shown. For a 60x40 panel the sample is the
// pixel at (30, 20).
QRgb CentreOf(QWidget& w) {
    const QImage shot = w.grab().toImage();
    return shot.pixel(shot.width() / 2, shot.height() / 2);
}

// Routes Qt messages to Collect for the test's duration. Afterwards it restores the earlier
// handler and clears the application style sheet, so one test's skin cannot colour the next.
class Skin : public ::testing::Test {
  protected:
    void SetUp() override {
        Warnings.clear();
        previous = qInstallMessageHandler(Collect);
    }
    void TearDown() override {
        qInstallMessageHandler(previous);
        qApp->setStyleSheet(QString());
    }
    QtMessageHandler previous = nullptr;
};

} // namespace

TEST_F(Skin, TheSheetHasASelectorForEverySectionAndAppliesWithoutComplaint) {
    const QString sheet = Sheet();
    const QStringList sections = SkinSections();
    // A floor against an empty or cut-short catalogue, without which the selector loop below could
    // pass vacuously.
    ASSERT_GE(sections.size(), 16);
    for (const QString& s : sections) {
        EXPECT_EQ(s, s.toUpper());
        EXPECT_TRUE(sheet.contains("[skin=\"" + s + "\"]")) << s.toStdString();
    }

    ASSERT_TRUE(ApplySkin(*qApp));
    // Style sheets are parsed when a widget is polished: put one widget of every kind the
    // windows skin into every section.
    std::vector<std::unique_ptr<QWidget>> widgets;
    for (const QString& s : sections) {
        widgets.push_back(std::make_unique<QFrame>());
        widgets.push_back(std::make_unique<QToolButton>());
        widgets.push_back(std::make_unique<QPushButton>("Отключить"));
        widgets.push_back(std::make_unique<QPlainTextEdit>());
        widgets.push_back(std::make_unique<QSplitter>());
        // The five widgets just pushed are the last five. grab forces polishing, which is when the
        // sheet is parsed against that section.
        for (size_t i = widgets.size() - 5; i < widgets.size(); ++i) {
            SetSkinSection(widgets[i].get(), s);
            widgets[i]->resize(40, 30);
            widgets[i]->grab();
        }
    }
    EXPECT_TRUE(Warnings.isEmpty()) << Warnings.join('\n').toStdString();
}

TEST_F(Skin, ASectionNamedInAnyCaseTakesTheLookOfItsSelector) {
    ASSERT_TRUE(ApplySkin(*qApp));
    QFrame panel;
    panel.resize(60, 40);
    SetSkinSection(&panel, "popupwindow");
    // SkinSection returns the upper-cased name, which is why a lower-case "popupwindow" still
    // matches the upper-case selector.
    EXPECT_EQ(SkinSection(&panel), "POPUPWINDOW");
    EXPECT_EQ(CentreOf(panel), qRgb(0xC7, 0xD8, 0xE2));
    // Changing the section restyles the widget at once.
    SetSkinSection(&panel, "BottomPanel");
    EXPECT_EQ(CentreOf(panel), qRgb(0xD1, 0xD8, 0xDC));
    EXPECT_TRUE(Warnings.isEmpty()) << Warnings.join('\n').toStdString();
}

TEST_F(Skin, SkinButtonsShowTheirGlyphPictures) {
    ASSERT_TRUE(ApplySkin(*qApp));
    const struct {
        const char* section;
        resources::Picture glyph;
    } cases[] = {{"speedbutton", resources::SkinSpeedButton},
                 {"settingsbutton", resources::SkinSettingsButton},
                 {"UPDATEBUTTON", resources::SkinUpdateButton}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        QToolButton button;
        // Sizing the button to its glyph lets the pixel at x=2, mid-height, sit at the same spot
        // in the picture and in the rendered button.
        button.setFixedSize(c.glyph.width, c.glyph.height);
        SetSkinSection(&button, c.section);
        const QImage glyph = resources::LoadPicture(c.glyph).toImage();
        const QRgb want = glyph.pixel(2, glyph.height() / 2);
        const QImage shot = button.grab().toImage();
        const QRgb got = shot.pixel(2, shot.height() / 2);
        // Each channel may differ by up to 8 from the picture's pixel.
        EXPECT_NEAR(qRed(got), qRed(want), 8);
        EXPECT_NEAR(qGreen(got), qGreen(want), 8);
        EXPECT_NEAR(qBlue(got), qBlue(want), 8);
    }
    EXPECT_TRUE(Warnings.isEmpty()) << Warnings.join('\n').toStdString();
}

TEST(SkinFont, VerdanaWhereInstalledElseDejaVuSans) {
    const struct {
        QStringList installed;
        const char* family;
    } cases[] = {
        {{"DejaVu Sans", "Verdana"}, "Verdana"},
        {{"verdana"}, "Verdana"},
        {{"DejaVu Sans", "DejaVu Serif"}, "DejaVu Sans"},
        {{"Verdana Pro"}, "DejaVu Sans"},
        {{}, "DejaVu Sans"},
    };
    // Verdana is matched by exact family name regardless of case, so "verdana" counts but "Verdana
    // Pro" does not. Anything else, including an empty list, falls back to DejaVu Sans.
    for (const auto& c : cases)
        EXPECT_EQ(SkinFontFamily(c.installed), c.family) << c.installed.join(',').toStdString();
}

TEST(SkinFont, PointSizesAreWholePixelsOfA96DpiScreen) {
    // Pixels are points times 96/72, rounded to nearest. For example 11pt gives 14.67 and so 15,
    // and 10pt gives 13.33 and so 13.
    const int cases[][2] = {{8, 11}, {9, 12}, {10, 13}, {11, 15}, {12, 16}, {13, 17}};
    for (const auto& c : cases)
        EXPECT_EQ(PointsToPixels(c[0]), c[1]) << c[0];
    EXPECT_EQ(SkinFontPt(13, true).pixelSize(), 17);
    EXPECT_TRUE(SkinFontPt(13, true).bold());
}

TEST(SkinFont, TheFallbackKeepsThePixelSize) {
    // The expected family depends on the fonts installed on the machine running the test.
    const bool verdana = QFontDatabase::families().contains("Verdana", Qt::CaseInsensitive);
    for (int px : {11, 12, 13}) {
        const QFont f = SkinFont(px, true);
        EXPECT_EQ(f.pixelSize(), px);
        EXPECT_TRUE(f.bold());
        // QFontInfo reports the font actually matched, so this checks that the fallback resolves
        // to a real family at the requested pixel size.
        const QFontInfo info(f);
        EXPECT_EQ(info.family(), verdana ? "Verdana" : "DejaVu Sans");
        EXPECT_EQ(info.pixelSize(), px);
    }
}
