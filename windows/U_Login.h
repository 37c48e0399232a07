#pragma once
// The login window: a small borderless window on top of the others that asks for the client
// identifier and the password, checks them with the agent server (USERAUTH), keeps them for
// the session and, when asked, stores them scrambled so that later starts log in by
// themselves. Shown modally by the login sequence; it closes itself only after a login the
// server accepted, and its close button ends the program.
#include "ImageButtons.h"
#include "U_LoginFrame.h"
#include "platform/Process.h"
#include "service/Params.h"

#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QPoint>
#include <QString>
#include <QToolButton>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

// What the login window calls in the main window and the desktop. An unbound hook does
// nothing, except where its line says otherwise.
struct TLoginFrmHooks {
    // The notification-area icon operation (2: remove), called by the close button.
    std::function<void(int n, const QIcon& icon)> Ic;
    // Ends this program at the close button. Unbound: the modal showing ends and the event
    // loop is told to exit with 0. Nothing else is ended: no other process is looked for.
    std::function<void()> Terminate;
    // Opens the recovery page in the desktop's browser. Unbound: QDesktopServices::openUrl.
    // Only ever called with an http or https address.
    std::function<void(const QUrl& url)> OpenURL;
};

class TLoginFrm : public QDialog {
    Q_OBJECT
  public:
    // Makes every control and places the window (FormCreate); the window stays hidden.
    explicit TLoginFrm(QWidget* parent = nullptr);
    ~TLoginFrm() override;

    // Shows the window modally until it closes: true after a login the server accepted,
    // false when the showing was ended otherwise (the program is ending).
    bool ShowModal();

    // The login button's click: checks the boxes, USERAUTH, keeps and maybe stores the
    // credentials, closes the window.
    void LoginBtnClick();
    // The recovery link's click: opens [login] URL when it is an http or https address.
    void RecoveryLinkClick();
    // The close button: removes the notification-area icon and ends the program.
    void SpeedButton4Click();

    // Other copies of a program among the user's own processes (see platform/Process.h).
    static bool IsProcesssRun(std::string_view processname, pid_t& a, int& count) {
        return platform::IsProcesssRun(processname, a, count);
    }

    QFrame* sPanel1 = nullptr;
    QLabel* TitleLb = nullptr;
    QToolButton* SpeedButton4 = nullptr;
    TLoginFrame* LoginFrame1 = nullptr;
    TExImageLoginBtn* LoginBtn = nullptr;

    TLoginFrmHooks Hooks;
    // A drag by the title is under way (the start points are shared: DragStartWindow and
    // DragStartCursor of U_Sms.h).
    bool DragActive = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void FormCreate();
    bool fClosing = false;
};

// The login window, made hidden at start by the main block.
extern TLoginFrm* LoginFrm;

// The window's size at creation.
inline constexpr int kLoginFrmWidth = 270;
inline constexpr int kLoginFrmHeight = 155;

// The monitors of the desktop as the placement rules see them.
std::vector<TMonitor> ScreenMonitors();

// Where the window opens: [button] top and left (centred on the primary screen when
// missing), or centred on the primary monitor when that place is not wholly inside the
// nearest monitor's work area vertically and the virtual desktop horizontally. No settings
// object: the defaults.
TBounds LoginFormBounds(TSettingsIni* ini, const std::vector<TMonitor>& monitors);

// The window's place while it is dragged: `window` where it is now, the drag begun with the
// window at `startWindow` and the cursor at `startCursor`, the cursor now at `cursor`. Kept
// inside the work area of the monitor nearest to the window vertically and inside the
// virtual desktop horizontally.
TBounds LoginDragBounds(const TBounds& window, QPoint startWindow, QPoint startCursor,
                        QPoint cursor, const std::vector<TMonitor>& monitors);

// The recovery page's address from [login] URL: only an http or https address with a host
// is opened; anything else gives nothing.
std::optional<QUrl> RecoveryURL(const QString& text);
