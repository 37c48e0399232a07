/*
 * Checks TUserBox, which pairs a glyph image with a text label: the label's vertical centring on
 * the glyph, the names and positions of both children, and toggling the checked state by clicks.
 */
#include "ControlsTestSupport.h"
#include "UserCheckBox.h"

#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// glyphHeight and labelHeight are applied to the glyph and the label, top to the box; labelTop is
// the label's y expected after that.
struct GeometryCase {
    int glyphHeight;
    int labelHeight;
    int top;
    int labelTop;
};

class UserBoxGeometry : public testing::TestWithParam<GeometryCase> {};

// The label sits at top plus half the height difference, halves rounded to even: glyph 16, label
// 13 gives 1.5, rounded to 2, so 10 + 2 = 12; glyph 13, label 16 gives -1.5, rounded to -2, so 5 -
// 2 = 3.
TEST_P(UserBoxGeometry, LabelCentredOnTheGlyphHalvesToEven) {
    const GeometryCase& c = GetParam();
    QWidget window;
    TUserBox box(&window, QStringLiteral("Widget1"), TestImages(2, {16, 16}));
    box.Text->resize(40, c.labelHeight);
    box.SetHeight(c.glyphHeight);
    box.SetTop(c.top);
    EXPECT_EQ(box.GetTop(), c.top);
    EXPECT_EQ(box.Text->y(), c.labelTop);
}

INSTANTIATE_TEST_SUITE_P(Table, UserBoxGeometry,
                         testing::Values(GeometryCase{16, 13, 10, 12}, // 1.5 -> 2
                                         GeometryCase{16, 11, 0, 2},   // 2.5 -> 2
                                         GeometryCase{16, 14, 0, 1},
                                         GeometryCase{16, 15, 0, 0},   // 0.5 -> 0
                                         GeometryCase{13, 16, 5, 3},   // -1.5 -> -2
                                         GeometryCase{11, 16, 5, 3})); // -2.5 -> -2

TEST(UserBox, MadeUncheckedBesideItsGlyph) {
    QWidget window;
    TUserBox box(&window, QStringLiteral("StartBox"), TestImages(2, {16, 16}));
    EXPECT_EQ(box.Img->objectName(), QStringLiteral("StartBoxImg"));
    EXPECT_EQ(box.Text->objectName(), QStringLiteral("StartBoxLb"));
    // Object names are the given name plus Img and Lb; the label starts 5 pixels right of the
    // glyph and follows it when the glyph's width or left edge changes.
    EXPECT_EQ(box.Img->geometry(), QRect(16, 0, 16, 16));
    EXPECT_EQ(box.Text->x(), 16 + 16 + 5);
    EXPECT_FALSE(box.GetChecked());
    box.SetWidth(20);
    box.SetLeft(30);
    EXPECT_EQ(box.Text->x(), 30 + 20 + 5);
}

// Glyph 1 is shown unchecked and glyph 0 checked; left clicks on either child toggle, a right
// click does not.
TEST(UserBox, ClicksOnLabelAndGlyphToggle) {
    QWidget window;
    window.resize(200, 50);
    const TImageList glyphs = TestImages(2, {16, 16});
    TUserBox box(&window, QStringLiteral("Box"), glyphs);
    box.SetCaption(QStringLiteral("Часы"));
    window.show();
    const auto shows = [&](int index) {
        return box.Img->pixmap().toImage() == glyphs.Get(index).toImage();
    };
    EXPECT_TRUE(shows(1));

    QTest::mouseClick(box.Text, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(box.GetChecked());
    EXPECT_TRUE(shows(0));
    QTest::mouseClick(box.Text, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(box.GetChecked());
    EXPECT_TRUE(shows(1));
    QTest::mouseClick(box.Img, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(box.GetChecked());
    QTest::mouseClick(box.Img, Qt::RightButton, {}, QPoint(2, 2));
    EXPECT_TRUE(box.GetChecked());
}

} // namespace
