#pragma once
// The picture window of the update and of the splash after a login. In splash mode it fetches
// the partner's logo (logo.jpg in the working directory) and shows it, or the built-in splash
// picture when the logo cannot be read.
#include "support/InetUpdater.h"

#include <QLabel>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class TUpdateFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TUpdateFrm(QWidget* parent = nullptr);

    bool isUpdate = false;
    bool isSplash = false;
    // Chooses the picture (the splash fetches the logo first); the window takes its size and
    // is centred on the primary screen.
    void FormShow();

    QLabel* Image1 = nullptr; // update banner
    QLabel* Image2 = nullptr; // splash picture
};

// The window while a download runs or the splash is shown.
extern TUpdateFrm* UpdateFrm;

// The program as it was started, for the restart after an update, and what the start
// releases before the new program takes its place and takes back when that failed (false:
// this copy is to end).
struct TUpdateStart {
    std::filesystem::path Program;
    std::vector<std::string> Args;
    bool LockHeld = false;  // this copy holds the one-copy lock
    bool Restarted = false; // started by an update's restart
    std::function<void()> BeforeRestart;
    std::function<bool()> RestartFailed;
    decltype(TUpdaterUi::Exec) Exec;
};
// Taken first thing in main: before the framework removes its own options from the
// arguments, before any update renames the program file, and before any thread runs (the
// restart mark leaves the environment here).
TUpdateStart TakeUpdateStart(int argc, char** argv);

// The updater's requests served by the windows: this window while a download runs, the
// information box (or `message` in its place), and the downloads on a worker while the
// event loop keeps the windows painted.
TUpdaterUi QtUpdaterUi(std::function<void(const QString&)> message = {});

// The update check of the start, from the settings and the proxy settings already read.
// False when this copy is to end at once (another copy took over after a failed restart).
bool RunStartUpdateCheck(const TUpdateStart& start);
