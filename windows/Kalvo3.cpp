// The program's main block: the application object with its dispatch guard, the hand-off of
// the workers, the message window first of all, then the windows of the program and the
// event loop; at the end every worker still waiting for the GUI thread is released.
#include "windows/Dispatch.h"
#include "windows/QtClientUi.h"
#include "windows/QtMainThread.h"
#include "windows/SoundChannel.h"
#include "windows/U_Sms.h"

#include <QTimer>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

// Borderless windows are placed by their coordinates, which only X11 lets a program do: on
// a desktop that offers X11 beside something else, the program takes X11.
void PreferXcb() {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

// The rest of the start goes here, and only here: the main window (whose set-up runs the
// steps after the message window), the floating call window, the login, settings and
// incoming-call windows and the two remote-access windows, in that order.
void CreateWindows() {}

// KALVO_TEST_SHOWOK=<text>: the end-to-end test of the binary. A worker thread shows the
// text in the message window; when the user has closed it the program ends with 0.
std::jthread StartTestShowOk() {
    QByteArray text = qgetenv("KALVO_TEST_SHOWOK");
    if (text.isNull()) return {};
    return std::jthread([text] {
        SmsFrm->ShowOk(QString::fromUtf8(text));
        platform::GetMainThread().post([] { QCoreApplication::exit(0); });
    });
}

} // namespace

int main(int argc, char** argv) {
    PreferXcb();
    TApplication app(argc, argv);
    // The program lives on in the notification area with no window shown; only its own
    // "close the program" ends it.
    app.setQuitOnLastWindowClosed(false);

    TQtMainThread mainThread;
    platform::SetMainThread(&mainThread);
    TQtClientUi clientUi;
    SetClientUi(&clientUi);

    auto sms = std::make_unique<TSmsFrm>();
    SmsFrm = sms.get();

    CreateWindows();
    std::jthread testShowOk = StartTestShowOk();

    int rc = app.exec();

    // Workers still waiting for the GUI thread go on (their sends fail), then the windows go.
    mainThread.shutdown();
    SmsFrm->Shutdown();
    if (testShowOk.joinable()) testShowOk.join();
    SoundChannel().Stop();
    SetClientUi(nullptr);
    sms.reset();
    platform::SetMainThread(nullptr);
    return rc;
}
