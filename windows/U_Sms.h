#pragma once
// The program's own message box: a small borderless window on top of the others that plays
// the message signal, shows one text and waits until the user closes it.
#include <QPoint>
#include <QString>
#include <QWidget>
#include <deque>
#include <memory>
#include <stop_token>

namespace Ui {
class TSmsFrm;
} // namespace Ui

// Where a drag of a borderless window began: the window's place and the cursor's, on the
// screen. The borderless windows share them, as only one is dragged at a time.
extern QPoint DragStartWindow;
extern QPoint DragStartCursor;

class TSmsFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TSmsFrm(QWidget* parent = nullptr);
    ~TSmsFrm() override;

    // Shows s and returns when the user has closed the box. Any thread: a worker hands the
    // text to the GUI thread and waits for the close; a stop requested before the box shows
    // the text withdraws it. A box asked for while another is open shows after it, in the
    // order asked: none is lost.
    void ShowOk(const QString& s, std::stop_token stop = {});
    // Program end: the open box closes, the waiting ones are dropped, every caller returns.
    void Shutdown();

    // The text shown now (empty when closed) and the boxes waiting behind it.
    QString Text() const;
    std::size_t Waiting() const;

    Ui::TSmsFrm* ui;
    bool SmsDragActive = false;

  signals:
    // A box has closed (or the window shut down).
    void Closed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    struct Item;
    void Enqueue(const std::shared_ptr<Item>& item);
    void ShowNext();
    void CloseBox();
    void WaitOnGuiThread(const std::shared_ptr<Item>& item);

    std::deque<std::shared_ptr<Item>> fQueue;
    std::shared_ptr<Item> fCurrent;
    bool fPlaced = false;
    bool fShutDown = false;
};

// The program's message window, made hidden first of all at start.
extern TSmsFrm* SmsFrm;
