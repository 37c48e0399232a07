/*
 * Builds the filter row from its designer form, then keeps CheckBox1 to CheckBox3 packed against
 * the right edge at every resize, while CheckBox4 keeps the place the form gave it.
 */
#include "U_FiltersFrame.h"

#include "ui_U_FiltersFrame.h"

TFiltersFrame::TFiltersFrame(QWidget* parent)
    : QFrame(parent), ui(std::make_unique<Ui::TFiltersFrame>()) {
    ui->setupUi(this);
    CheckBox1 = ui->CheckBox1;
    CheckBox2 = ui->CheckBox2;
    CheckBox3 = ui->CheckBox3;
    CheckBox4 = ui->CheckBox4;
}

TFiltersFrame::~TFiltersFrame() = default;

void TFiltersFrame::FrameResize() {
    // Placed right to left, 3 pixels apart. In a 400-wide frame with a 60-wide CheckBox3, that box
    // goes to x 339, and a 50-wide CheckBox2 to x 286.
    CheckBox3->move(width() - CheckBox3->width() - 1, CheckBox3->y());
    CheckBox2->move(CheckBox3->x() - 3 - CheckBox2->width(), CheckBox2->y());
    CheckBox1->move(CheckBox2->x() - 3 - CheckBox1->width(), CheckBox1->y());
}

void TFiltersFrame::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    FrameResize();
}
