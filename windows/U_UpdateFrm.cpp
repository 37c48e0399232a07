/*
 * Shows a borderless, always-on-top picture window for an update download or for the splash after
 * a login, and connects the updater to Qt. TakeUpdateStart captures the program path, arguments
 * and restart mark at start-up. RunStartUpdateCheck fills the updater's setup from that capture
 * and from the settings, then calls CheckForUpdates with the callbacks from QtUpdaterUi. Those
 * callbacks create and delete the single UpdateFrm window and show messages. They also run
 * downloads on a worker thread while a nested event loop keeps the windows responsive.
 */
#include "U_UpdateFrm.h"

#include "service/Params.h"
#include "service/SendRequest.h"
#include "windows/Dispatch.h"
#include "windows/Resources.h"
#include "windows/Skin.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QImageReader>
#include <QMessageBox>
#include <QScreen>
#include <exception>
#include <filesystem>
#include <thread>

TUpdateFrm* UpdateFrm = nullptr;

TUpdateFrm::TUpdateFrm(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
    setObjectName(QStringLiteral("UpdateFrm"));
    // Shown without taking focus, so the banner or splash does not take the keyboard from the
    // window below.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QStringLiteral("#UpdateFrm { background: white; }"));
    SetSkinSection(this, QStringLiteral("FORM"));
    Image1 = new QLabel(this);
    Image1->setPixmap(resources::LoadPicture(resources::UpdateFrmImage1));
    Image1->hide();
    Image2 = new QLabel(this);
    Image2->setPixmap(resources::LoadPicture(resources::UpdateFrmImage2));
}

void TUpdateFrm::FormShow() {
    // When neither mode is set, the window shows Image2 as it stands.
    QLabel* shown = Image2;
    if (isUpdate) {
        Image1->show();
        Image2->hide();
        shown = Image1;
    } else if (isSplash) {
        GetLogo(AgentID.get());
        QPixmap logo;
        // The logo comes from the server: only the JPEG decoder ever sees its bytes (no other
        // format's parser is exposed to them), and only a sane size is drawn.
        QImageReader reader(QStringLiteral("logo.jpg"), QByteArrayLiteral("jpeg"));
        reader.setAutoDetectImageFormat(false);
        // A missing file, an unreadable header or a side over 4096 pixels leaves logo null, and
        // the built-in splash picture is used instead.
        if (std::filesystem::exists("logo.jpg") && reader.size().isValid() &&
            reader.size().width() <= 4096 && reader.size().height() <= 4096)
            logo = QPixmap::fromImageReader(&reader);
        Image2->setPixmap(logo.isNull() ? resources::LoadPicture(resources::UpdateFrmImage3)
                                        : logo);
    }
    shown->adjustSize();
    shown->move(0, 0);
    resize(shown->size());
    // The top-left corner goes to the screen centre less half the window size; with no primary
    // screen the window stays where it is.
    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->geometry().center() - QPoint(width() / 2, height() / 2));
}

TUpdateStart TakeUpdateStart(int argc, char** argv) {
    TUpdateStart start;
    std::error_code ec;
    // Read from /proc, so the path names the real program file even when it was started through a
    // link; on failure Program is left empty.
    start.Program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) start.Program.clear();
    start.Restarted = TakeRestartMark();
    for (int i = 0; i < argc; ++i)
        start.Args.emplace_back(argv[i]);
    return start;
}

TUpdaterUi QtUpdaterUi(std::function<void(const QString&)> message) {
    TUpdaterUi ui;
    // The window is created on first use and kept in the global; HideUpdateWindow deletes it, so
    // the next show builds a new one.
    ui.ShowUpdateWindow = [] {
        if (!UpdateFrm) UpdateFrm = new TUpdateFrm(nullptr);
        UpdateFrm->isUpdate = true;
        UpdateFrm->FormShow();
        UpdateFrm->show();
    };
    ui.HideUpdateWindow = [] {
        delete UpdateFrm;
        UpdateFrm = nullptr;
    };
    ui.Message = [message](const std::string& text) {
        QString q = QString::fromUtf8(text);
        if (message)
            message(q);
        else
            StandardBox(QMessageBox::Information, q);
    };
    ui.RunWorker = [](const std::function<void(std::stop_token)>& job) {
        QEventLoop loop;
        std::exception_ptr failure;
        {
            // The quit is queued, so it waits for loop.exec even when the job ends before the loop
            // starts; leaving the block joins the thread, after which failure is read and rethrown
            // on the calling thread.
            std::jthread worker([&](std::stop_token stop) {
                try {
                    job(stop);
                } catch (...) {
                    failure = std::current_exception();
                }
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
            loop.exec();
        }
        if (failure) std::rethrow_exception(failure);
    };
    return ui;
}

bool RunStartUpdateCheck(const TUpdateStart& start) {
    TUpdateSetup setup;
    setup.InfoURL = UpdatePageURL;
    setup.ClientVersion = ClientVersion.get();
    setup.Program = start.Program;
    setup.Args = start.Args;
    std::error_code ec;
    // On failure current_path gives an empty path, and the check goes on.
    setup.WorkingDir = std::filesystem::current_path(ec);
    setup.Proxy = ProxySettings.get();
    // Only the copy holding the one-copy lock removes what an earlier update left behind.
    setup.RemoveLeftovers = start.LockHeld;
    setup.Restarted = start.Restarted;
    TUpdaterUi ui = QtUpdaterUi();
    ui.BeforeRestart = start.BeforeRestart;
    ui.RestartFailed = start.RestartFailed;
    ui.Exec = start.Exec;
    return CheckForUpdates(setup, ui);
}
