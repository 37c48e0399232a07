#include "U_AllSpecialistsFrame.h"

#include "ui_U_AllSpecialistsFrame.h"

#include <QFont>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>

TAllSpecialistsFrame::TAllSpecialistsFrame(QWidget* parent)
    : QFrame(parent), ui(std::make_unique<Ui::TAllSpecialistsFrame>()) {
    ui->setupUi(this);
    CLStringGrid1 = ui->CLStringGrid1;
    CLStringGrid1->SetColCount(3);
    CLStringGrid1->SetRowCount(3);
    CLStringGrid1->SetFixedCols(0);
    CLStringGrid1->SetFixedRows(0);
    CLStringGrid1->SetDefaultRowHeight(20);
    CLStringGrid1->SetGridLineWidth(4);
    CLStringGrid1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

TAllSpecialistsFrame::~TAllSpecialistsFrame() = default;

void TAllSpecialistsFrame::ApplyWindowLook(const QColor& window) {
    QFont f(QStringLiteral("Verdana"));
    f.setPointSize(9);
    f.setBold(true);
    CLStringGrid1->setFont(f);
    QPalette p = CLStringGrid1->palette();
    p.setColor(QPalette::Text, QColor(30, 41, 47));
    CLStringGrid1->setPalette(p);
    CLStringGrid1->SetColor(window);
    CLStringGrid1->SetLineColor(window);
    CLStringGrid1->viewport()->update();
}

void TAllSpecialistsFrame::ShowActiveSpecialist(const QString& specialist) {
    CLStringGrid1->SetCells(0, 0, specialist);
}

void TAllSpecialistsFrame::FrameResize() {
    TCLStringGrid* grid = CLStringGrid1;
    const int sb = grid->verticalScrollBar()->isVisible()
                       ? grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, grid)
                       : 0;
    const int r = grid->RowHeights(0) + grid->GridLineWidth();
    setMinimumHeight(2 * r + 10);
    setMaximumHeight(3 * r + 10);
    grid->resize(width() - grid->x() - 2, height() - grid->y());
    const int gridWidth = grid->width();
    grid->SetColWidths(0, gridWidth - 80 - sb);
    grid->SetColWidths(1, -1);
    grid->SetColWidths(2, gridWidth - grid->ColWidths(0) - sb);
}

void TAllSpecialistsFrame::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    FrameResize();
}
