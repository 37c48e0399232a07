// Puts a sample of every control on one window and saves it as a PNG, so their looks can be
// checked by eye after a change. New windows join the sheet by adding one entry to
// SheetEntries().
#include "ImageButtons.h"
#include "ImageList.h"
#include "UTCLStringGrid.h"
#include "U_AllSpecialistsFrame.h"
#include "U_FiltersFrame.h"
#include "UserCheckBox.h"
#include "ui_U_Sms.h"
#include "windows/Skin.h"
#include "windows/U_Sms.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// One cell of the sheet: the caption shown above the sample, and a factory that builds the sample
// as a child of the given parent, so that the sheet owns it through Qt's parent chain.
struct TSheetEntry {
    QString caption;
    std::function<QWidget*(QWidget* parent)> make;
};

// The embedded pictures when the build has them, else numbered stand-ins of the same size.
TImageList SheetImages(const QString& window, const QString& list, QSize size, int count) {
    TImageList images =
        TImageList::FromResource(QStringLiteral(":/pictures/%1/%2").arg(window, list));
    if (images.Count() >= count) return images;
    images = TImageList();
    for (int i = 0; i < count; ++i) {
        QPixmap p(size);
        p.fill(Qt::transparent);
        QPainter painter(&p);
        painter.setRenderHint(QPainter::Antialiasing);
        // Hues step by 47 degrees so that neighbours differ: image 3 gets 141, and image 8 gets
        // 376 % 360 = 16.
        painter.setBrush(QColor::fromHsv((i * 47) % 360, 160, 200));
        painter.setPen(Qt::darkGray);
        // The half-pixel inset keeps the one-pixel outline inside the pixmap, so its edges are not
        // clipped.
        painter.drawRoundedRect(QRectF(p.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.setPen(Qt::black);
        painter.drawText(p.rect(), Qt::AlignCenter, QString::number(i));
        // Painting ends before the pixmap is handed to the list, because a pixmap should not be
        // used elsewhere while a painter is still active on it.
        painter.end();
        images.Add(p);
    }
    return images;
}

void Hover(QWidget* w) {
    // The enter event is built at local and window point (1,1), with that point mapped to global.
    // It is sent synchronously, so the hover look is set before the sheet is grabbed.
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
    QCoreApplication::sendEvent(w, &e);
}

// Hovers first, as a real mouse enters before it presses. No release follows, so the button keeps
// its pressed look.
void Press(QWidget* w) {
    Hover(w);
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// A row of the button in its normal, hover and pressed looks, reached by mouse events.
template <class Make>
QWidget* ButtonStates(QWidget* parent, const TImageList& images, int normal, Make make) {
    auto* row = new QWidget(parent);
    int x = 0;
    // State 0 is left untouched as the normal look, 1 gets a hover and 2 a press; each state has
    // its own button.
    for (int state = 0; state < 3; ++state) {
        TExImageBase* button = make(row);
        button->SetImages(images);
        button->ShowPicture(normal);
        button->move(x, 0);
        if (state == 1)
            Hover(button);
        else if (state == 2)
            Press(button);
        // Buttons sit side by side with an 8-pixel gap. The width used is the one the button has
        // after SetImages and ShowPicture.
        x += button->width() + 8;
    }
    // The row has no layout, so its fixed size is the bounding box of the three buttons.
    row->setFixedSize(row->childrenRect().size());
    return row;
}

// A guard that always returns 0, for the buttons that take a TStateGuard.
const TStateGuard Idle = [] { return 0; };

// A grid with titles, labels and one wrapped text in every ordinary cell.
QWidget* Grid(QWidget* parent, TAlignText align, bool center) {
    auto* grid = new TCLStringGrid(parent);
    grid->SetColCount(3);
    grid->SetRowCount(3);
    grid->SetDefaultColWidth(130);
    grid->SetDefaultRowHeight(60);
    // Row 0 and column 0 hold the titles and labels, so they are narrower than the ordinary cells.
    grid->SetRowHeights(0, 18);
    grid->SetColWidths(0, 60);
    grid->SetTitles({"", "Специалист", "Часы"});
    grid->SetLabels({"", "Первый", "Второй"});
    grid->SetAlignText(align);
    grid->SetCenter(center);
    const QStringList texts{"Иванов Иван Иванович, консультант",
                            "Принимает звонки с девяти до шести"};
    // Fills the four ordinary cells, columns 1–2 and rows 1–2. SetCells takes the column first, so
    // column 1 shows the first text and column 2 the second in both rows.
    for (int r = 1; r < 3; ++r)
        for (int c = 1; c < 3; ++c)
            grid->SetCells(c, r, texts.at(c - 1));
    grid->setFixedSize(336, 150);
    return grid;
}

QWidget* UserBoxes(QWidget* parent) {
    auto* panel = new QWidget(parent);
    // Two glyphs are asked for, one for each box.
    const TImageList glyphs = SheetImages("MainFrm", "ImageList2", {16, 16}, 2);
    for (int i = 0; i < 2; ++i) {
        auto* box = new TUserBox(panel, QStringLiteral("Box%1").arg(i), glyphs);
        box->setParent(panel);
        // Boxes stack 22 pixels apart from a top of 4, giving tops 4 and 26 inside the
        // 50-pixel-high panel.
        box->SetTop(4 + 22 * i);
        box->SetLeft(4);
        box->SetCaption(i == 0 ? QStringLiteral("Отмечен") : QStringLiteral("Не отмечен"));
        // The first box is checked and the second is not, so both looks appear on the sheet.
        box->SetChecked(i == 0);
    }
    panel->setFixedSize(200, 50);
    return panel;
}

// The frame keeps its own height limits, so it sits in a holder of its largest size.
QWidget* AllSpecialists(QWidget* parent) {
    auto* holder = new QWidget(parent);
    holder->setFixedSize(451, 82);
    auto* frame = new TAllSpecialistsFrame(holder);
    frame->CLStringGrid1->SetCells(0, 0, QStringLiteral("Иванов Иван Иванович, консультант"));
    // The frame is given the holder's full size, so the largest look is the one drawn.
    frame->resize(451, 82);
    return holder;
}

// The message window is a window of its own: drawn with a message in it, as a picture.
QWidget* MessageWindow(QWidget* parent) {
    // The window lives on the stack and is never shown. grab renders it into a pixmap, and the
    // label keeps only that picture, so the window can be destroyed when the function returns.
    TSmsFrm box;
    box.ui->sPanel1Caption->setText(
        QStringLiteral("Номер временно недоступен. Попробуйте позвонить позже."));
    auto* picture = new QLabel(parent);
    picture->setPixmap(box.grab());
    return picture;
}

QWidget* Filters(QWidget* parent) {
    auto* frame = new TFiltersFrame(parent);
    frame->setFixedSize(451, 23);
    return frame;
}

// Entries fill the sheet row by row, two to a row, so the four grid samples take the first two
// rows.
std::vector<TSheetEntry> SheetEntries() {
    return {
        {"TCLStringGrid atWrapTop", [](QWidget* p) { return Grid(p, atWrapTop, false); }},
        {"TCLStringGrid atWrapCenter, Center",
         [](QWidget* p) { return Grid(p, atWrapCenter, true); }},
        {"TCLStringGrid atWrapBottom", [](QWidget* p) { return Grid(p, atWrapBottom, false); }},
        {"TCLStringGrid atLeft", [](QWidget* p) { return Grid(p, atLeft, false); }},
        {"TExImageMessBtn",
         [](QWidget* p) {
             return ButtonStates(p, SheetImages("MainFrm", "ImageList8", {47, 44}, 4), 1,
                                 [](QWidget* r) { return new TExImageMessBtn(Idle, r); });
         }},
        {"TExImage (pressing is the call frame's)",
         [](QWidget* p) {
             return ButtonStates(p, SheetImages("CallFrame", "ImageList3", {90, 90}, 8), 4,
                                 [](QWidget* r) { return new TExImage(Idle, r); });
         }},
        {"TExImageCallBtn",
         [](QWidget* p) {
             return ButtonStates(p, SheetImages("MainFrm", "ImageList7", {130, 44}, 7), 4,
                                 [](QWidget* r) {
                                     // The second callable always returns true.
                                     return new TExImageCallBtn(
                                         Idle, [] { return true; }, r);
                                 });
         }},
        {"TExImageLoginBtn",
         [](QWidget* p) {
             return ButtonStates(p, SheetImages("LoginFrame", "ImageList1", {46, 44}, 3), 0,
                                 [](QWidget* r) { return new TExImageLoginBtn(r); });
         }},
        {"TAcceptCallBtn",
         [](QWidget* p) {
             return ButtonStates(p, SheetImages("RefuseAcceptCallFrm", "ImageList1", {77, 76}, 3),
                                 0, [](QWidget* r) { return new TAcceptCallBtn(r); });
         }},
        {"TRefuseCallBtn",
         [](QWidget* p) {
             return ButtonStates(p, SheetImages("RefuseAcceptCallFrm", "ImageList2", {52, 51}, 3),
                                 0, [](QWidget* r) { return new TRefuseCallBtn(r); });
         }},
        {"TUserBox", UserBoxes},
        {"TAllSpecialistsFrame", AllSpecialists},
        {"TFiltersFrame", Filters},
        {"TSmsFrm", MessageWindow},
    };
}

} // namespace

int main(int argc, char** argv) {
    // Constructed before argc is checked, because QApplication may take its own options out of
    // argc and argv.
    QApplication app(argc, argv);
    // The skin is applied before any widget is built, so every sample takes its look.
    ApplySkin(app);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <sheet.png>\n", argv[0]);
        return 2;
    }
    QWidget sheet;
    sheet.setWindowTitle(QStringLiteral("Controls"));
    auto* layout = new QGridLayout(&sheet);
    const std::vector<TSheetEntry> entries = SheetEntries();
    constexpr int columns = 2;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto* cell = new QWidget(&sheet);
        auto* cellLayout = new QVBoxLayout(cell);
        auto* caption = new QLabel(entries[i].caption, cell);
        // Captions are shown as plain text, so none of them can be read as rich text.
        caption->setTextFormat(Qt::PlainText);
        cellLayout->addWidget(caption);
        cellLayout->addWidget(entries[i].make(cell));
        // The stretch keeps the caption and the sample at the top of a cell that is taller than
        // they are.
        cellLayout->addStretch();
        // Entry i goes to row i / 2 and column i % 2: entry 5 lands in row 2, column 1.
        layout->addWidget(cell, static_cast<int>(i) / columns, static_cast<int>(i) % columns,
                          Qt::AlignLeft | Qt::AlignTop);
    }
    sheet.show();
    // One pass of the event queue lets the shown sheet lay out and handle pending events before it
    // is rendered.
    QApplication::processEvents();
    // The path is decoded from the local 8-bit encoding. A failed save gives exit code 1; wrong
    // usage gives 2.
    if (!sheet.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
