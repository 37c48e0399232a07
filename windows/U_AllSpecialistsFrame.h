#pragma once
// The active-specialist strip of the main window: one grid whose first cell names the
// specialist of the service being called.
#include "UTCLStringGrid.h"

#include <QFrame>
#include <memory>

namespace Ui {
class TAllSpecialistsFrame;
}

class TAllSpecialistsFrame : public QFrame {
    Q_OBJECT
  public:
    explicit TAllSpecialistsFrame(QWidget* parent = nullptr);
    ~TAllSpecialistsFrame() override;

    TCLStringGrid* CLStringGrid1 = nullptr;

    // The grid as the main window sets it up: its text bold "Verdana" 9 pt in the card's dark
    // blue, its cells and lines in the window's colour, so that the strip is part of the
    // window rather than a table.
    void ApplyWindowLook(const QColor& window);
    // The specialist who takes the call, in the first cell.
    void ShowActiveSpecialist(const QString& specialist);

    // Keeps two to three rows in view and the last column 80 pixels wide.
    void FrameResize();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    std::unique_ptr<Ui::TAllSpecialistsFrame> ui;
};
