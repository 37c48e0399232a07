/*
 * Checks the children's positions and sizes once FrameResize runs after a resize. The specialists
 * frame clamps its height and fits its grid's columns to its width. The filters frame lines its
 * first three check boxes up against its right edge.
 */
#include "U_AllSpecialistsFrame.h"
#include "U_FiltersFrame.h"

#include <QApplication>
#include <QScrollBar>
#include <QStyle>
#include <gtest/gtest.h>

namespace {

struct SizeCase {
    QSize asked;
    int height; // after the frame's limits
    bool scrollBar;
};

class AllSpecialistsFrameResize : public testing::TestWithParam<SizeCase> {};

TEST_P(AllSpecialistsFrameResize, KeepsRowsAndLastColumn) {
    const SizeCase& c = GetParam();
    QWidget window;
    window.resize(800, 300);
    TAllSpecialistsFrame frame(&window);
    window.show();
    frame.resize(c.asked);
    QApplication::processEvents();
    frame.FrameResize();

    TCLStringGrid* grid = frame.CLStringGrid1;
    // Row height 20 and line width 4 make a row 24 pixels.
    EXPECT_EQ(frame.minimumHeight(), 58);
    EXPECT_EQ(frame.maximumHeight(), 82);
    EXPECT_EQ(frame.height(), c.height);
    EXPECT_EQ(grid->width(), c.asked.width() - 2);
    EXPECT_EQ(grid->height(), c.height);
    ASSERT_EQ(grid->verticalScrollBar()->isVisible(), c.scrollBar);
    const int sb =
        c.scrollBar ? grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, grid) : 0;
    // Column 0 takes what is left of the grid after column 2's fixed 80 pixels and any scroll bar,
    // so the last column keeps its width.
    EXPECT_EQ(grid->ColWidths(0), c.asked.width() - 2 - 80 - sb);
    EXPECT_EQ(grid->ColWidths(1), -1);
    EXPECT_TRUE(grid->isColumnHidden(1));
    EXPECT_EQ(grid->ColWidths(2), 80);
}

// A height of 30 is raised to the 58 minimum and 200 is lowered to the 82 maximum; a grid shorter
// than 82 shows its vertical scroll bar. At width 451 with no scroll bar, column 0 is 451 - 2 - 80
// = 369.
INSTANTIATE_TEST_SUITE_P(Table, AllSpecialistsFrameResize,
                         testing::Values(SizeCase{{451, 82}, 82, false},
                                         SizeCase{{300, 200}, 82, false},
                                         SizeCase{{451, 30}, 58, true},
                                         SizeCase{{600, 70}, 70, true}));

class FiltersFrameResize : public testing::TestWithParam<int> {};

TEST_P(FiltersFrameResize, RightAlignsTheFirstThreeBoxes) {
    TFiltersFrame frame;
    frame.resize(GetParam(), 23);
    frame.FrameResize();
    EXPECT_EQ(frame.CheckBox1->text(), QStringLiteral("Звонки"));
    EXPECT_EQ(frame.CheckBox2->text(), QStringLiteral("Переписка"));
    EXPECT_EQ(frame.CheckBox3->text(), QStringLiteral("Сеансы УД"));
    EXPECT_EQ(frame.CheckBox4->text(), QStringLiteral("Передача файлов"));
    const int w3 = frame.CheckBox3->width();
    const int w2 = frame.CheckBox2->width();
    const int w1 = frame.CheckBox1->width();
    // Box 3 sits one pixel in from the right edge, and each earlier box ends 3 pixels before the
    // next begins.
    EXPECT_EQ(frame.CheckBox3->x(), GetParam() - w3 - 1);
    EXPECT_EQ(frame.CheckBox2->x(), GetParam() - w3 - 1 - 3 - w2);
    EXPECT_EQ(frame.CheckBox1->x(), GetParam() - w3 - 1 - 3 - w2 - 3 - w1);
    EXPECT_EQ(frame.CheckBox4->pos(), QPoint(4, 3));
}

INSTANTIATE_TEST_SUITE_P(Widths, FiltersFrameResize, testing::Values(451, 700, 300));

} // namespace
