/*
 * Paints and lays out a QTableWidget as a string grid with fixed rows and columns, per-column
 * styles and row-wise scrolling. Column widths and row heights live in fColWidths and fRowHeights,
 * which must stay as long as the column and row counts, and each header section is set to the cell
 * size plus the grid line width. TCellDelegate sends every cell to DrawCell, which either uses the
 * column's TCellStyle or places the text through LayoutCellText. paintEvent then draws the grid
 * lines into the last pixels of each section.
 */
#include "UTCLStringGrid.h"

#include <QDateTime>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <algorithm>
#include <optional>

namespace {

// Drops the one blank a wrapped word carries, so centring measures only the visible text.
QString WithoutTrailingBlank(const QString& line) {
    return line.endsWith(QLatin1Char(' ')) ? line.left(line.size() - 1) : line;
}

std::vector<TCellLine> WrapLines(const QString& text, const TCellRect& rect, TAlignText align,
                                 bool center, const TTextMetrics& metrics) {
    const int X0 = rect.Left + 2;
    const int Y0 = rect.Top + 2;
    std::vector<TCellLine> lines(1);
    int X = X0;
    int Y = Y0;
    int previousY = Y;
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype blank = text.indexOf(QLatin1Char(' '), pos);
        const qsizetype end = blank < 0 ? text.size() : blank + 1;
        const QString word = text.mid(pos, end - pos);
        pos = end;
        const int width = metrics.TextWidth(word);
        if (X + width + 2 > rect.Right) {
            Y += metrics.TextHeight(word);
            X = X0;
        }
        if (Y != previousY) lines.emplace_back();
        lines.back().Text += word;
        X += width;
        previousY = Y;
    }

    int total = 0;
    for (const TCellLine& line : lines)
        total += metrics.TextHeight(line.Text);
    int y = Y0;
    if (align == atWrapCenter)
        y = rect.Top + (rect.Bottom - rect.Top - total) / 2;
    else if (align == atWrapBottom)
        y = rect.Bottom - total - 2;
    for (TCellLine& line : lines) {
        line.X = center ? rect.Left + (rect.Right - rect.Left -
                                       metrics.TextWidth(WithoutTrailingBlank(line.Text))) /
                                          2
                        : X0;
        line.Y = y;
        line.Visible = align == atWrapTop || y >= Y0;
        y += metrics.TextHeight(line.Text);
    }
    return lines;
}

class TQtTextMetrics final : public TTextMetrics {
  public:
    explicit TQtTextMetrics(const QFontMetrics& fm) : fMetrics(fm) {}
    int TextWidth(const QString& text) const override { return fMetrics.horizontalAdvance(text); }
    int TextHeight(const QString&) const override { return fMetrics.height(); }

  private:
    QFontMetrics fMetrics;
};

// Hands every cell to the grid's own painting; selection and focus draw nothing of their own.
class TCellDelegate final : public QStyledItemDelegate {
  public:
    explicit TCellDelegate(TCLStringGrid* grid) : QStyledItemDelegate(grid), fGrid(grid) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The cell leaves out the grid line width at its right and bottom, where paintEvent draws
        // the lines; the clip keeps text that overflows from painting over them or over the
        // neighbouring cells.
        const int line = fGrid->GridLineWidth();
        const QRect r = option.rect;
        const TCellRect cell{r.left(), r.top(), r.left() + r.width() - line,
                             r.top() + r.height() - line};
        painter->save();
        painter->setClipRect(
            QRect(cell.Left, cell.Top, cell.Right - cell.Left, cell.Bottom - cell.Top));
        fGrid->DrawCell(*painter, index.column(), index.row(), cell);
        painter->restore();
    }

  private:
    TCLStringGrid* fGrid;
};

// Dates "dd.mm.yyyy", optionally with a time "hh.nn", or a time alone.
std::optional<QDateTime> ReadDateTime(const QString& text) {
    const QString t = text.trimmed();
    // Tried from the longest form down; the first valid parse wins, and surrounding blanks are
    // ignored.
    QDateTime dt = QDateTime::fromString(t, QStringLiteral("dd.MM.yyyy hh.mm"));
    if (dt.isValid()) return dt;
    const QDate d = QDate::fromString(t, QStringLiteral("dd.MM.yyyy"));
    if (d.isValid()) return QDateTime(d, QTime(0, 0));
    const QTime tm = QTime::fromString(t, QStringLiteral("hh.mm"));
    // A time alone is put on a fixed day, so such values still compare with one another.
    if (tm.isValid()) return QDateTime(QDate(1899, 12, 30), tm);
    return std::nullopt;
}

} // namespace

std::vector<TCellLine> LayoutCellText(const QString& text, const TCellRect& rect, TAlignText align,
                                      bool center, const TTextMetrics& metrics) {
    const int X0 = rect.Left + 2;
    const int Y0 = rect.Top + 2;
    // One-line placements ignore center and never wrap; text wider than the cell runs past its
    // edges and is cut by the delegate's clip.
    switch (align) {
    case atLeft:
        return {TCellLine{text, X0, Y0, true}};
    case atCenter:
        return {TCellLine{text, rect.Left + (rect.Right - rect.Left - metrics.TextWidth(text)) / 2,
                          Y0, true}};
    case atRight:
        return {TCellLine{text, rect.Right - metrics.TextWidth(text) - 2, Y0, true}};
    case atWrapTop:
    case atWrapCenter:
    case atWrapBottom:
        break;
    }
    return WrapLines(text, rect, align, center, metrics);
}

// Headers are hidden and sections fixed and allowed down to zero, so sizes come only from
// fColWidths and fRowHeights; the view's grid, editing and selection are off because the grid
// draws its own lines and cells.
TCLStringGrid::TCLStringGrid(QWidget* parent) : QTableWidget(5, 5, parent) {
    setItemDelegate(new TCellDelegate(this));
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setMinimumSectionSize(0);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setShowGrid(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The size vectors must match the counts before ApplySectionSizes indexes them.
    fColWidths.assign(static_cast<size_t>(columnCount()), fDefaultColWidth);
    fRowHeights.assign(static_cast<size_t>(rowCount()), fDefaultRowHeight);
    ApplySectionSizes();
    SetColor(fColor);
    resize(408, 100);
}

void TCLStringGrid::SetLineColor(const QColor& value) {
    FLineColor = value;
    viewport()->update();
}

void TCLStringGrid::SetFixedLineColor(const QColor& value) {
    FFixedLineColor = value;
    viewport()->update();
}

void TCLStringGrid::SetAlignText(TAlignText value) {
    if (FAlignText != value) FAlignText = value;
}

void TCLStringGrid::SetAlignCaption(TAlignText value) {
    if (FAlignCaption != value) FAlignCaption = value;
}

void TCLStringGrid::SetCenter(bool value) {
    if (FCenter != value) FCenter = value;
}

QStringList TCLStringGrid::Labels() const {
    QStringList result;
    for (int r = 0; r < rowCount(); ++r)
        result << Cells(0, r);
    return result;
}

// Grows the rows to fit the list but never shrinks them; rows past the list keep their
// first-column text.
void TCLStringGrid::SetLabels(const QStringList& value) {
    if (value.size() > rowCount()) SetRowCount(static_cast<int>(value.size()));
    for (int r = 0; r < value.size(); ++r)
        SetCells(0, r, value.at(r));
}

QStringList TCLStringGrid::Titles() const {
    QStringList result;
    for (int c = 0; c < columnCount(); ++c)
        result << Cells(c, 0);
    return result;
}

void TCLStringGrid::SetTitles(const QStringList& value) {
    if (value.size() > columnCount()) SetColCount(static_cast<int>(value.size()));
    for (int c = 0; c < value.size(); ++c)
        SetCells(c, 0, value.at(c));
}

// Every row takes part, fixed ones included. Rows are compared by time only when every row's text
// in the sort column reads as a date or time; otherwise QString's ordering of the texts is used.
void TCLStringGrid::Sorting(TSortType fSortType, int fSortCol) {
    if (fSortCol < 0 || fSortCol >= columnCount()) return;
    struct Row {
        QStringList cells;
        std::optional<QDateTime> when;
    };
    std::vector<Row> rows;
    bool dates = rowCount() > 0;
    for (int r = 0; r < rowCount(); ++r) {
        Row row;
        for (int c = 0; c < columnCount(); ++c)
            row.cells << Cells(c, r);
        row.when = ReadDateTime(row.cells.at(fSortCol));
        dates = dates && row.when.has_value();
        rows.push_back(std::move(row));
    }
    const auto less = [&](const Row& a, const Row& b) {
        if (dates) return *a.when < *b.when;
        return a.cells.at(fSortCol) < b.cells.at(fSortCol);
    };
    // Equal rows keep their old order in both directions, since descending swaps the arguments
    // instead of reversing the result.
    if (fSortType == Ascending)
        std::stable_sort(rows.begin(), rows.end(), less);
    else
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const Row& a, const Row& b) { return less(b, a); });
    // Only texts move; item data such as a font colour set with SetCellFontColor stays with its
    // position, and empty cells get items.
    for (int r = 0; r < rowCount(); ++r)
        for (int c = 0; c < columnCount(); ++c)
            SetCells(c, r, rows[static_cast<size_t>(r)].cells.at(c));
}

QString TCLStringGrid::Cells(int ACol, int ARow) const {
    // item() is null for an empty cell and for one out of range; both read as an empty string.
    const QTableWidgetItem* cell = item(ARow, ACol);
    return cell ? cell->text() : QString();
}

void TCLStringGrid::SetCells(int ACol, int ARow, const QString& value) {
    // Writes out of range are dropped. An existing item is reused so its other data, such as its
    // font colour, survive.
    if (ACol < 0 || ARow < 0 || ACol >= columnCount() || ARow >= rowCount()) return;
    if (QTableWidgetItem* cell = item(ARow, ACol))
        cell->setText(value);
    else
        setItem(ARow, ACol, new QTableWidgetItem(value));
}

void TCLStringGrid::SetColCount(int value) {
    value = std::max(value, 0);
    setColumnCount(value);
    fColWidths.resize(static_cast<size_t>(value), fDefaultColWidth);
    ApplySectionSizes();
}

void TCLStringGrid::SetRowCount(int value) {
    value = std::max(value, 0);
    const int old = rowCount();
    setRowCount(value);
    fRowHeights.resize(static_cast<size_t>(value), fDefaultRowHeight);
    // Only the rows added need their size: a long conversation grows by a few rows at a time.
    for (int r = old; r < value; ++r)
        ApplyRowSize(r);
}

void TCLStringGrid::SetFixedCols(int value) {
    fFixedCols = std::max(value, 0);
    viewport()->update();
}

void TCLStringGrid::SetFixedRows(int value) {
    fFixedRows = std::max(value, 0);
    viewport()->update();
}

void TCLStringGrid::SetDefaultColWidth(int value) {
    fDefaultColWidth = value;
    // Overwrites every column's width, so columns hidden with -1 show again at the new default;
    // SetDefaultRowHeight does the same to rows.
    std::fill(fColWidths.begin(), fColWidths.end(), value);
    ApplySectionSizes();
}

void TCLStringGrid::SetDefaultRowHeight(int value) {
    fDefaultRowHeight = value;
    std::fill(fRowHeights.begin(), fRowHeights.end(), value);
    ApplySectionSizes();
}

void TCLStringGrid::SetGridLineWidth(int value) {
    // Negative widths count as zero; every section is resized because each holds its line.
    fGridLineWidth = std::max(value, 0);
    ApplySectionSizes();
}

int TCLStringGrid::ColWidths(int ACol) const {
    if (ACol < 0 || ACol >= static_cast<int>(fColWidths.size())) return 0;
    return fColWidths[static_cast<size_t>(ACol)];
}

void TCLStringGrid::SetColWidths(int ACol, int value) {
    if (ACol < 0 || ACol >= static_cast<int>(fColWidths.size())) return;
    fColWidths[static_cast<size_t>(ACol)] = value;
    // One column: the rows keep their sizes (a long grid would otherwise pay for each).
    setColumnHidden(ACol, value < 0);
    if (value >= 0) setColumnWidth(ACol, value + fGridLineWidth);
    viewport()->update();
}

int TCLStringGrid::RowHeights(int ARow) const {
    if (ARow < 0 || ARow >= static_cast<int>(fRowHeights.size())) return 0;
    return fRowHeights[static_cast<size_t>(ARow)];
}

void TCLStringGrid::SetRowHeights(int ARow, int value) {
    if (ARow < 0 || ARow >= static_cast<int>(fRowHeights.size())) return;
    fRowHeights[static_cast<size_t>(ARow)] = value;
    ApplyRowSize(ARow);
}

void TCLStringGrid::ApplyRowSize(int r) {
    const int h = fRowHeights[static_cast<size_t>(r)];
    setRowHidden(r, h < 0);
    if (h >= 0) setRowHeight(r, h + fGridLineWidth);
}

void TCLStringGrid::SetColor(const QColor& value) {
    fColor = value;
    QPalette p = palette();
    p.setColor(QPalette::Base, value);
    setPalette(p);
    viewport()->update();
}

void TCLStringGrid::SetFixedColor(const QColor& value) {
    fFixedColor = value;
    viewport()->update();
}

// Every section holds its cell and the grid line after it, so cell sizes stay those asked for.
void TCLStringGrid::ApplySectionSizes() {
    horizontalHeader()->setDefaultSectionSize(fDefaultColWidth + fGridLineWidth);
    verticalHeader()->setDefaultSectionSize(fDefaultRowHeight + fGridLineWidth);
    for (int c = 0; c < columnCount(); ++c) {
        const int w = fColWidths[static_cast<size_t>(c)];
        setColumnHidden(c, w < 0);
        if (w >= 0) setColumnWidth(c, w + fGridLineWidth);
    }
    for (int r = 0; r < rowCount(); ++r)
        ApplyRowSize(r);
    viewport()->update();
}

void TCLStringGrid::DrawRaisedFrame(QPainter& painter, const TCellRect& r) const {
    painter.setPen(Qt::white);
    painter.drawLine(r.Left, r.Top, r.Right - 1, r.Top);
    painter.drawLine(r.Left, r.Top, r.Left, r.Bottom - 1);
    painter.setPen(Qt::black);
    painter.drawLine(r.Left, r.Bottom - 1, r.Right - 1, r.Bottom - 1);
    painter.drawLine(r.Right - 1, r.Top, r.Right - 1, r.Bottom - 1);
}

void TCLStringGrid::DrawCell(QPainter& painter, int ACol, int ARow, const TCellRect& ARect) const {
    const QRect area(ARect.Left, ARect.Top, ARect.Right - ARect.Left, ARect.Bottom - ARect.Top);
    // A styled column replaces all of the grid's own drawing, fixed colours and frames included.
    if (const TCellStyle* style = ColumnStyle(ACol)) {
        DrawStyledCell(painter, *style, ACol, ARow, area);
        return;
    }
    const bool fixed = IsFixed(ACol, ARow);
    painter.setFont(font());
    painter.fillRect(area, fixed ? fFixedColor : fColor);
    if (fixed) DrawRaisedFrame(painter, ARect);

    QString text = Cells(ACol, ARow);
    if (text.isEmpty()) return;
    // A longer text is drawn cut; the cell keeps it whole and painting never asks the user.
    if (text.size() > MaxCellPaintChars) text.truncate(MaxCellPaintChars);

    const QFontMetrics fm(font());
    const TQtTextMetrics metrics(fm);
    // Unstyled cells always use the palette's text colour; colours set per cell show only in
    // styled columns.
    painter.setPen(palette().color(QPalette::Text));
    for (const TCellLine& line :
         LayoutCellText(text, ARect, fixed ? FAlignCaption : FAlignText, FCenter, metrics)) {
        if (line.Visible && !line.Text.isEmpty())
            painter.drawText(QPoint(line.X, line.Y + fm.ascent()), line.Text);
    }
    // The frame is drawn again after the text so text reaching the cell's edge does not cover it.
    if (fixed) DrawRaisedFrame(painter, ARect);
}

void TCLStringGrid::paintEvent(QPaintEvent* event) {
    // The base class paints the cells through the delegate first; the lines go on top.
    QTableWidget::paintEvent(event);
    const int line = fGridLineWidth;
    if (line <= 0) return;
    QPainter painter(viewport());
    const QRect visible = viewport()->rect();
    for (int r = 0; r < rowCount(); ++r) {
        if (isRowHidden(r)) continue;
        const int y = rowViewportPosition(r);
        const int h = rowHeight(r);
        // Rows and columns wholly outside the viewport are skipped, though every row is still
        // visited.
        if (y + h < visible.top() || y > visible.bottom()) continue;
        for (int c = 0; c < columnCount(); ++c) {
            if (isColumnHidden(c)) continue;
            const int x = columnViewportPosition(c);
            const int w = columnWidth(c);
            if (x + w < visible.left() || x > visible.right()) continue;
            const QColor colour = IsFixed(c, r) ? FFixedLineColor : FLineColor;
            painter.fillRect(QRect(x + w - line, y, line, h), colour);
            painter.fillRect(QRect(x, y + h - line, w, line), colour);
        }
    }
}

namespace {

int TextFlags(const TCellStyle& style) {
    return static_cast<int>(style.HorzAlign | Qt::AlignTop) |
           (style.WordWrap ? Qt::TextWordWrap : Qt::TextSingleLine);
}

QRect TextArea(const TCellStyle& style, const QRect& cell) {
    return cell.adjusted(style.IndentH, style.IndentV, -style.IndentH, -style.IndentV);
}

} // namespace

void TCLStringGrid::DrawStyledCell(QPainter& painter, const TCellStyle& style, int ACol, int ARow,
                                   const QRect& area) const {
    painter.fillRect(area, style.Color);
    const QString text = Cells(ACol, ARow);
    if (text.isEmpty()) return;
    painter.setFont(style.Font);
    painter.setPen(CellFontColor(ACol, ARow));
    painter.drawText(TextArea(style, area), TextFlags(style), text);
}

void TCLStringGrid::SetColumnStyle(int ACol, const TCellStyle& style) {
    if (ACol < 0) return;
    if (static_cast<int>(fColumnStyles.size()) <= ACol)
        fColumnStyles.resize(static_cast<size_t>(ACol) + 1);
    fColumnStyles[static_cast<size_t>(ACol)] = style;
    viewport()->update();
}

const TCellStyle* TCLStringGrid::ColumnStyle(int ACol) const {
    if (ACol < 0 || ACol >= static_cast<int>(fColumnStyles.size())) return nullptr;
    const auto& style = fColumnStyles[static_cast<size_t>(ACol)];
    return style ? &*style : nullptr;
}

QColor TCLStringGrid::CellFontColor(int ACol, int ARow) const {
    // Order: the item's foreground data, then the column style's font colour, then the palette's
    // text colour.
    if (const QTableWidgetItem* cell = item(ARow, ACol)) {
        const QVariant own = cell->data(Qt::ForegroundRole);
        if (own.isValid()) return own.value<QColor>();
    }
    const TCellStyle* style = ColumnStyle(ACol);
    return style ? style->FontColor : palette().color(QPalette::Text);
}

void TCLStringGrid::SetCellFontColor(int ACol, int ARow, const QColor& value) {
    if (ACol < 0 || ARow < 0 || ACol >= columnCount() || ARow >= rowCount()) return;
    QTableWidgetItem* cell = item(ARow, ACol);
    if (!cell) {
        cell = new QTableWidgetItem();
        setItem(ARow, ACol, cell);
    }
    if (cell->data(Qt::ForegroundRole) != QVariant(value)) cell->setData(Qt::ForegroundRole, value);
}

void TCLStringGrid::ClearCells() {
    // clearContents deletes the items, so per-cell font colours go with the texts; counts and
    // sizes stay.
    clearContents();
}

void TCLStringGrid::FitRowHeights(int from, int to) {
    // The range is clamped to the rows present; an empty range changes nothing.
    from = std::max(from, 0);
    to = std::min(to, rowCount());
    for (int r = from; r < to; ++r) {
        // Each row starts from the default height, so rows shrink back when their texts get
        // shorter, and a row hidden with -1 is shown again.
        int height = fDefaultRowHeight;
        for (int c = 0; c < columnCount(); ++c) {
            const TCellStyle* style = ColumnStyle(c);
            if (!style || !style->SizesRow || isColumnHidden(c)) continue;
            const QString text = Cells(c, r);
            if (text.isEmpty()) continue;
            const QRect area =
                TextArea(*style, QRect(0, 0, columnWidth(c) - fGridLineWidth, 1 << 20));
            const QRect used =
                QFontMetrics(style->Font).boundingRect(area, TextFlags(*style), text);
            // Example: IndentV 2 and a text whose bounding box is 45 pixels high make the row 49
            // high, above a default of 18.
            height = std::max(height, used.height() + 2 * style->IndentV);
        }
        if (fRowHeights[static_cast<size_t>(r)] != height) SetRowHeights(r, height);
    }
}

int TCLStringGrid::TopRow() const {
    // Per-item scrolling keeps the top row's index in the scroll bar; per-pixel scrolling asks
    // which row covers the viewport's first pixel, 0 when none does.
    if (verticalScrollMode() == QAbstractItemView::ScrollPerItem)
        return verticalScrollBar()->value();
    const int row = rowAt(0);
    return row < 0 ? 0 : row;
}

int TCLStringGrid::LastTopRow() {
    // The rows' sizes may have changed since the scroll range was last worked out.
    updateGeometries();
    if (verticalScrollMode() == QAbstractItemView::ScrollPerItem)
        return verticalScrollBar()->maximum();
    int height = 0;
    // Sums row heights from the bottom until they overflow the viewport; the row after the
    // overflowing one is the first that lets the last row end the view. Example: viewport 100 and
    // ten 19-pixel rows: the sum passes 100 at row 4, giving 5. If all rows fit, the result is 0.
    for (int r = rowCount() - 1; r >= 0; --r) {
        height += isRowHidden(r) ? 0 : rowHeight(r);
        if (height > viewport()->height()) return std::min(r + 1, rowCount() - 1);
    }
    return 0;
}

void TCLStringGrid::SetTopRow(int row) {
    row = std::clamp(row, 0, std::max(0, LastTopRow()));
    // Per pixel, the scroll value is the row's viewport position plus the current offset, that is
    // its position in the content; an empty grid leaves the scroll bar alone.
    if (verticalScrollMode() == QAbstractItemView::ScrollPerItem)
        verticalScrollBar()->setValue(row);
    else if (row < rowCount())
        verticalScrollBar()->setValue(rowViewportPosition(row) + verticalOffset());
}

int TCLStringGrid::VisibleRowCount() const {
    int rows = 0;
    // Counts non-hidden rows from TopRow whose top lies inside the viewport, so a row cut off at
    // the bottom counts and one partly scrolled off the top does not.
    for (int r = TopRow(); r < rowCount(); ++r) {
        const int y = rowViewportPosition(r);
        if (y >= viewport()->height()) break;
        rows += y >= 0 && !isRowHidden(r);
    }
    return rows;
}

void TCLStringGrid::wheelEvent(QWheelEvent* event) {
    if (!WheelScrollsRows) {
        QTableWidget::wheelEvent(event);
        return;
    }
    // Deltas are summed so a high-resolution wheel moves a row only once a whole notch has built
    // up; the remainder keeps its sign, so -130 gives -1 notch, one row down, and keeps -10.
    fWheelRest += event->angleDelta().y();
    const int notches = fWheelRest / QWheelEvent::DefaultDeltasPerStep;
    fWheelRest -= notches * QWheelEvent::DefaultDeltasPerStep;
    // Wheel up (a positive delta) shows earlier rows.
    if (notches != 0) SetTopRow(TopRow() - notches);
    event->accept();
}
