#pragma once
// The floating call window: a small borderless window above the others, with a title, a
// settings button, a hide button and the call frame with its 90 by 90 call-state button. The
// user drags it by its top strip; its place is kept in the settings file. While messages are
// unseen it blinks the call-state button, the notification-area icon and the services' chat
// icons, and marks as read the messages that the conversation grid shows.
#include "TTimer.h"
#include "U_CallFrame.h"
#include "service/Params.h"

#include <QLabel>
#include <QPoint>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <vector>

// Where a drag leaves the window: moved with the cursor, kept inside the work area of the
// monitor that holds it (as it stood) from top to bottom and inside the virtual desktop from
// left to right.
QPoint DragButtonPosition(const TBounds& window, QPoint startWindow, QPoint startCursor,
                          QPoint cursor, const std::vector<TMonitor>& monitors);

// The window's calls into the main window and the services list. An unbound hook does nothing
// (and the readers read 0).
struct TButtonFrmHooks {
    // MainFrm.SettingsPopUp popped up at this screen point.
    std::function<void(QPoint at)> SettingsPopUp;
    // MainFrm.TrayClick := not TrayClick.
    std::function<void()> TrayClick;
    // MainFrm.RestoreFromtray := True.
    std::function<void()> RestoreFromtray;
    // The conversation grid DialogRE: its top row and the number of rows it shows.
    std::function<int()> DialogRETopRow;
    std::function<int()> DialogREVisibleRowCount;
    // ServicesGrid.ShowIcon(index, ChatIc, action).
    std::function<void(int index, bool action)> ShowIcon;
    // Whether the conversation grid can be seen at all: the main window is shown and not
    // minimised. Only then do the rows in its view count as read.
    std::function<bool()> DialogREInView;
    // The main window's flashing stops.
    std::function<void()> FlashStop;
};

class TButtonFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TButtonFrm(QWidget* parent = nullptr);
    ~TButtonFrm() override;

    void SpeedButton3Click();
    void SpeedButton4Click();
    void ChangeCallButtonTimerTimer();
    // Messages the user has not seen came in: the call-state button and the tray icon blink
    // until they are read, and the main window's taskbar entry asks for attention.
    void UnseenMessages(QWidget* mainWindow);

    TCallFrame* CallFrame1 = nullptr;
    QWidget* sPanel1 = nullptr;
    QToolButton* SpeedButton3 = nullptr;
    QToolButton* SpeedButton4 = nullptr;
    QLabel* TitleLb = nullptr;
    TTimer* ChangeCallButtonTimer = nullptr;

    bool DragActive = false;

    // Whether the desktop has a notification area to hide the window into; where it has none
    // the hide button minimises the window, so the program stays reachable.
    std::function<bool()> TrayAvailable;

    TButtonFrmHooks Hooks;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void FormMouseDown(Qt::MouseButton button, int y, QPoint globalPos);
    void FormMouseMove(QPoint globalPos);
    void FormMouseUp(Qt::MouseButton button);
    void ReadVisibleRows();
};

extern TButtonFrm* ButtonFrm;

// Ends the request for the user's attention that the main window's taskbar entry shows.
void StopAttention(QWidget* mainWindow);
// Binds what the floating window asks of the main window's attention: whether its
// conversation is in view, and the end of its flashing.
void BindMainWindowAttention(TButtonFrm& button, QWidget* mainWindow);

class TQtClientUi;
// The service client's unseen-messages notice reaches the floating window (when there is
// one) and the main window.
void BindUnseenMessages(TQtClientUi& ui, QWidget* mainWindow);
