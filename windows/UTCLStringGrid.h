#pragma once
// The program's string grid: chosen colours for the lines of fixed and of ordinary cells,
// six text placements (three on one line, three word-wrapped) and shortcuts for the texts of
// the first column and row. Every cell is painted here, none by the view's own delegate.
#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <optional>
#include <vector>

enum TAlignText { atLeft, atCenter, atRight, atWrapTop, atWrapCenter, atWrapBottom };
enum TSortType { Descending, Ascending };

// A cell's rectangle with an exclusive right and bottom edge.
struct TCellRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
};

class TTextMetrics {
  public:
    virtual ~TTextMetrics() = default;
    virtual int TextWidth(const QString& text) const = 0;
    virtual int TextHeight(const QString& text) const = 0;
};

struct TCellLine {
    QString Text;
    int X = 0;
    int Y = 0;
    bool Visible = true; // wrapped lines that would start above the text's top are not drawn
};

// Where each line of a cell's text goes. One-line placements give one line; wrapped ones break
// the text after blanks, a word too wide for the rest of a line starting the next one (so a
// first word already too wide leaves line 0 empty). Any number of lines is laid out.
std::vector<TCellLine> LayoutCellText(const QString& text, const TCellRect& rect, TAlignText align,
                                      bool center, const TTextMetrics& metrics);

// The most characters a cell shows; a longer text is drawn cut and kept whole in the cell.
inline constexpr int MaxCellPaintChars = 256;

// The look of the cells of one column: copied to every cell of it; a cell's font colour can be
// changed on its own afterwards.
struct TCellStyle {
    QFont Font;
    QColor FontColor{0, 0, 0};
    QColor Color{255, 255, 255};
    Qt::Alignment HorzAlign = Qt::AlignLeft;
    bool WordWrap = false;
    bool SizesRow = false; // the row is made as high as this cell's text needs
    int IndentH = 0;
    int IndentV = 0;
};

class TCLStringGrid : public QTableWidget {
    Q_OBJECT
  public:
    explicit TCLStringGrid(QWidget* parent = nullptr);

    QColor LineColor() const { return FLineColor; }
    void SetLineColor(const QColor& value);
    QColor FixedLineColor() const { return FFixedLineColor; }
    void SetFixedLineColor(const QColor& value);
    TAlignText AlignText() const { return FAlignText; }
    void SetAlignText(TAlignText value);
    TAlignText AlignCaption() const { return FAlignCaption; }
    void SetAlignCaption(TAlignText value);
    bool Center() const { return FCenter; }
    void SetCenter(bool value);

    QStringList Labels() const;
    void SetLabels(const QStringList& value);
    QStringList Titles() const;
    void SetTitles(const QStringList& value);

    void Sorting(TSortType fSortType, int fSortCol);

    // The string grid's own properties the windows set.
    QString Cells(int ACol, int ARow) const;
    void SetCells(int ACol, int ARow, const QString& value);
    int ColCount() const { return columnCount(); }
    void SetColCount(int value);
    int RowCount() const { return rowCount(); }
    void SetRowCount(int value);
    int FixedCols() const { return fFixedCols; }
    void SetFixedCols(int value);
    int FixedRows() const { return fFixedRows; }
    void SetFixedRows(int value);
    int DefaultColWidth() const { return fDefaultColWidth; }
    void SetDefaultColWidth(int value);
    int DefaultRowHeight() const { return fDefaultRowHeight; }
    void SetDefaultRowHeight(int value);
    int GridLineWidth() const { return fGridLineWidth; }
    void SetGridLineWidth(int value);
    // A width of -1 hides the column.
    int ColWidths(int ACol) const;
    void SetColWidths(int ACol, int value);
    int RowHeights(int ARow) const;
    void SetRowHeights(int ARow, int value);
    QColor Color() const { return fColor; }
    void SetColor(const QColor& value);
    QColor FixedColor() const { return fFixedColor; }
    void SetFixedColor(const QColor& value);
    bool IsFixed(int ACol, int ARow) const { return ACol < fFixedCols || ARow < fFixedRows; }

    // Paints one cell into ARect (without its grid lines).
    void DrawCell(QPainter& painter, int ACol, int ARow, const TCellRect& ARect) const;

    // Styled columns: their cells are drawn with the column's style instead of the grid's
    // placements.
    void SetColumnStyle(int ACol, const TCellStyle& style);
    const TCellStyle* ColumnStyle(int ACol) const;
    QColor CellFontColor(int ACol, int ARow) const;
    void SetCellFontColor(int ACol, int ARow, const QColor& value);
    // Empties every cell, keeping the rows.
    void ClearCells();
    // Rows from..to-1 as high as their styled cells' texts need (never below the default
    // height); the text column's width is taken as it is now.
    void FitRowHeights(int from, int to);

    // Scrolling by whole rows: the first row in view, the last row that can still be the
    // first (the view then ends with the last row), and how many rows show.
    int TopRow() const;
    void SetTopRow(int row);
    int LastTopRow();
    int VisibleRowCount() const;
    // One wheel notch moves the view by exactly one row, and the wheel never takes the focus.
    bool WheelScrollsRows = false;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void DrawRaisedFrame(QPainter& painter, const TCellRect& r) const;
    void DrawStyledCell(QPainter& painter, const TCellStyle& style, int ACol, int ARow,
                        const QRect& area) const;
    void ApplySectionSizes();
    void ApplyRowSize(int r);

    QColor FLineColor{192, 192, 192};
    QColor FFixedLineColor{0, 0, 0};
    TAlignText FAlignText = atLeft;
    TAlignText FAlignCaption = atCenter;
    bool FCenter = false;

    QColor fColor{255, 255, 255};
    QColor fFixedColor{240, 240, 240};
    int fFixedCols = 1;
    int fFixedRows = 1;
    int fDefaultColWidth = 80;
    int fDefaultRowHeight = 18;
    int fGridLineWidth = 1;
    std::vector<int> fColWidths; // per column, -1 hidden
    std::vector<int> fRowHeights;
    std::vector<std::optional<TCellStyle>> fColumnStyles;
    int fWheelRest = 0; // part of a notch left over from high-resolution wheels
};
