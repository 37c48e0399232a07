/*
 * Exercises the string grid: how a cell's text is broken into lines under fixed character metrics,
 * the 256-character cut when a cell is painted, how labels and titles grow the grid, row sorting
 * by date, time or text, and the colours of grid lines and fixed-cell frames. Line layout is
 * checked by calling LayoutCellText directly. The other tests build real grids and inspect their
 * cells, or their pixels through grab().
 */
#include "UTCLStringGrid.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

// Every character 6 pixels wide, every line 10 high.
class FixedMetrics final : public TTextMetrics {
  public:
    int TextWidth(const QString& text) const override { return 6 * static_cast<int>(text.size()); }
    int TextHeight(const QString&) const override { return 10; }
};

struct LayoutCase {
    const char* name;
    QString text;
    TCellRect rect;
    TAlignText align;
    bool center;
    std::vector<TCellLine> lines;
};

class GridLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(GridLayout, PlacesLines) {
    const LayoutCase& c = GetParam();
    // The rect holds left, top, right and bottom, not a size. In the "center" case the span 10..50
    // is 40 wide and centres "abc" (18 px) at 10 + (40 - 18) / 2 = 21, while "left" and "right"
    // keep a 2-pixel inset.
    const std::vector<TCellLine> got =
        LayoutCellText(c.text, c.rect, c.align, c.center, FixedMetrics());
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "line " << i);
        EXPECT_EQ(got[i].Text, c.lines[i].Text);
        EXPECT_EQ(got[i].X, c.lines[i].X);
        EXPECT_EQ(got[i].Y, c.lines[i].Y);
        EXPECT_EQ(got[i].Visible, c.lines[i].Visible);
    }
}

// In this 40-pixel-wide cell a word joins the current line only while it fits: "ab cd " (36 px)
// shares one line, while each word of "abc def ghi" takes its own. Centring measures a line
// without its trailing blank, so "abc " is placed at (40 - 18) / 2 = 11.
const TCellRect Narrow{0, 0, 40, 100};

// Wrapped lines step down by 10 from top + 2. Bottom alignment puts the last line at 30 - 2 - 10 =
// 18 and stacks the rest above it, and wrapped centring starts at (50 - 30) / 2 = 10. Half pixels
// are cut toward zero (-6.5 to -6, -2.5 to -2), and a line starting above the cell's top is marked
// not visible.
INSTANTIATE_TEST_SUITE_P(
    Table, GridLayout,
    testing::Values(
        LayoutCase{"left", "abc", {10, 20, 50, 40}, atLeft, false, {{"abc", 12, 22, true}}},
        LayoutCase{"center", "abc", {10, 20, 50, 40}, atCenter, false, {{"abc", 21, 22, true}}},
        LayoutCase{"right", "abc", {10, 20, 50, 40}, atRight, false, {{"abc", 30, 22, true}}},
        LayoutCase{"three_words_three_lines",
                   "abc def ghi",
                   Narrow,
                   atWrapTop,
                   false,
                   {{"abc ", 2, 2, true}, {"def ", 2, 12, true}, {"ghi", 2, 22, true}}},
        LayoutCase{"two_words_share_a_line",
                   "ab cd efghij",
                   Narrow,
                   atWrapTop,
                   false,
                   {{"ab cd ", 2, 2, true}, {"efghij", 2, 12, true}}},
        LayoutCase{"centred_without_trailing_blank",
                   "abc def ghi",
                   Narrow,
                   atWrapTop,
                   true,
                   {{"abc ", 11, 2, true}, {"def ", 11, 12, true}, {"ghi", 11, 22, true}}},
        LayoutCase{"first_word_too_wide_leaves_line_0_empty",
                   "abcdefghi",
                   {0, 0, 41, 100},
                   atWrapTop,
                   true,
                   {{"", 20, 2, true}, {"abcdefghi", -6, 12, true}}},
        LayoutCase{"bottom_more_lines_than_fit",
                   "abc def ghi jkl",
                   {0, 0, 40, 30},
                   atWrapBottom,
                   false,
                   {{"abc ", 2, -12, false},
                    {"def ", 2, -2, false},
                    {"ghi ", 2, 8, true},
                    {"jkl", 2, 18, true}}},
        LayoutCase{"wrap_center",
                   "abc def ghi",
                   {0, 0, 40, 50},
                   atWrapCenter,
                   false,
                   {{"abc ", 2, 10, true}, {"def ", 2, 20, true}, {"ghi", 2, 30, true}}},
        LayoutCase{"wrap_center_overflowing_cuts_towards_zero",
                   "abc def ghi",
                   {0, 0, 40, 25},
                   atWrapCenter,
                   false,
                   {{"abc ", 2, -2, false}, {"def ", 2, 8, true}, {"ghi", 2, 18, true}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(GridLayoutLimits, CellNarrowerThanABlankTakesEveryWordOnItsOwnLine) {
    const QString text(256, QLatin1Char(' '));
    const std::vector<TCellLine> got =
        LayoutCellText(text, {0, 0, 5, 100}, atWrapTop, false, FixedMetrics());
    ASSERT_EQ(got.size(), 257u);
    EXPECT_TRUE(got.front().Text.isEmpty());
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i].Text, QStringLiteral(" "));
    EXPECT_EQ(got.back().Y, 2 + 256 * 10);
}

// A grid of one large wrapped cell, so every character of its text is on screen.
QImage PaintedCell(const QString& text) {
    TCLStringGrid grid;
    grid.SetColCount(1);
    grid.SetRowCount(1);
    grid.SetFixedCols(0);
    grid.SetFixedRows(0);
    grid.SetColWidths(0, 600);
    grid.SetRowHeights(0, 400);
    grid.SetAlignText(atWrapTop);
    grid.resize(620, 420);
    grid.SetCells(0, 0, text);
    return grid.grab().toImage();
}

// Repeats "abc " and cuts the result to exactly chars characters, so every fourth character (index
// 3, 7, ..., 255) is a blank.
QString Words(int chars) {
    QString text;
    while (text.size() < chars)
        text += QStringLiteral("abc ");
    return text.left(chars);
}

TEST(GridPaint, LongTextIsDrawnCutAndKeptWhole) {
    const QString text = Words(300);
    TCLStringGrid grid;
    grid.SetFixedCols(0);
    grid.SetFixedRows(0);
    grid.SetAlignText(atWrapTop);
    grid.SetCells(1, 1, text);
    grid.show();
    // Painting and grabbing the shown grid runs the cell's drawing code. The checks that follow
    // show the stored text keeps all 300 characters and that no message box was raised.
    grid.repaint();
    (void)grid.grab();
    QApplication::processEvents();
    EXPECT_EQ(grid.Cells(1, 1), text);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<QMessageBox*>(w), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    const QImage cut = PaintedCell(text.left(256));
    EXPECT_EQ(PaintedCell(text), cut);
    // The full text paints like its first 256 characters. The comparison uses 254, not 255,
    // because character 256 is a blank: left(255) would lack only that blank and draw the same
    // pixels, while left(254) also drops a visible "c".
    EXPECT_NE(PaintedCell(text.left(254)), cut);
}

TEST(GridTexts, LabelsGrowTheGridAndTitlesTheColumns) {
    TCLStringGrid grid;
    grid.SetRowCount(4);
    const QStringList labels{"a", "b", "c", "d", "e"};
    // Five labels on a four-row grid raise the row count to five. The labels fill column 0, as
    // Cells(0, 4) shows below.
    grid.SetLabels(labels);
    EXPECT_EQ(grid.RowCount(), 5);
    EXPECT_EQ(grid.Labels(), labels);

    const QStringList titles{"1", "2", "3", "4", "5", "6"};
    grid.SetTitles(titles);
    EXPECT_EQ(grid.ColCount(), 6);
    EXPECT_EQ(grid.Titles(), titles);
    EXPECT_EQ(grid.Cells(0, 4), QStringLiteral("e"));
}

struct SortCase {
    const char* name;
    QStringList keys;
    TSortType order;
    QStringList sorted;
};

class GridSorting : public testing::TestWithParam<SortCase> {};

TEST_P(GridSorting, MovesWholeRows) {
    const SortCase& c = GetParam();
    TCLStringGrid grid;
    grid.SetColCount(2);
    grid.SetRowCount(static_cast<int>(c.keys.size()));
    // Column 0 holds a tag made from each row's key, so the checks after sorting by column 1 prove
    // the whole row moved, not only the key cell.
    for (int r = 0; r < c.keys.size(); ++r) {
        grid.SetCells(0, r, QStringLiteral("row of ") + c.keys.at(r));
        grid.SetCells(1, r, c.keys.at(r));
    }
    grid.Sorting(c.order, 1);
    for (int r = 0; r < c.sorted.size(); ++r) {
        EXPECT_EQ(grid.Cells(1, r), c.sorted.at(r));
        EXPECT_EQ(grid.Cells(0, r), QStringLiteral("row of ") + c.sorted.at(r));
    }
}

// Keys of the form dd.mm.yyyy, with or without a following hh.mm, or hh.mm alone, sort by the
// moment they name, so 15.12.2023 comes before 02.01.2024. Once any key is not a date, the column
// sorts as text, where "02.01.2024" precedes "15.12.2023".
INSTANTIATE_TEST_SUITE_P(
    Table, GridSorting,
    testing::Values(
        SortCase{"dates_ascending",
                 {"02.01.2024", "15.12.2023", "01.02.2024"},
                 Ascending,
                 {"15.12.2023", "02.01.2024", "01.02.2024"}},
        SortCase{"dates_descending",
                 {"02.01.2024", "15.12.2023", "01.02.2024"},
                 Descending,
                 {"01.02.2024", "02.01.2024", "15.12.2023"}},
        SortCase{"date_times",
                 {"01.01.2024 10.05", "31.12.2023 23.59", "01.01.2024 09.30"},
                 Ascending,
                 {"31.12.2023 23.59", "01.01.2024 09.30", "01.01.2024 10.05"}},
        SortCase{"times", {"10.05", "09.30", "23.59"}, Ascending, {"09.30", "10.05", "23.59"}},
        SortCase{"text_when_not_all_dates",
                 {"02.01.2024", "Иванов", "15.12.2023"},
                 Ascending,
                 {"02.01.2024", "15.12.2023", "Иванов"}}),
    [](const testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST(GridPaint, LinesTakeTheirAreaColourAndFixedCellsARaisedFrame) {
    TCLStringGrid grid;
    grid.SetColCount(3);
    grid.SetRowCount(3);
    grid.SetGridLineWidth(2);
    grid.SetLineColor(Qt::red);
    grid.SetFixedLineColor(Qt::blue);
    grid.SetColor(Qt::white);
    grid.SetFixedColor(Qt::gray);
    grid.resize(400, 100);
    grid.show();
    const QImage image = grid.viewport()->grab().toImage();
    const auto at = [&](int x, int y) { return QColor(image.pixel(x, y)); };
    // Columns are 80 wide and rows 18 high, each followed by its 2-pixel line.
    EXPECT_EQ(at(80, 5), QColor(Qt::blue));   // right of the fixed corner
    EXPECT_EQ(at(5, 18), QColor(Qt::blue));   // under the fixed corner
    EXPECT_EQ(at(90, 18), QColor(Qt::blue));  // under a fixed title
    // Column 2 spans x 82..161 and row 1 spans y 20..37, so x 162 and y 38 fall on lines beside
    // ordinary cells, which take the ordinary line colour.
    EXPECT_EQ(at(162, 25), QColor(Qt::red));  // right of an ordinary cell
    EXPECT_EQ(at(90, 38), QColor(Qt::red));   // under an ordinary cell
    EXPECT_EQ(at(0, 0), QColor(Qt::white));   // raised frame: light top and left
    EXPECT_EQ(at(79, 17), QColor(Qt::black)); // and dark bottom and right
    EXPECT_EQ(at(5, 5), QColor(Qt::gray));    // fixed fill
    EXPECT_EQ(at(82, 20), QColor(Qt::white)); // an ordinary cell has no frame
    EXPECT_EQ(at(161, 37), QColor(Qt::white));
}

} // namespace
