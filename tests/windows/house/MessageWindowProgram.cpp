// The message window in a program of its own on a real display: a worker thread shows the
// text of the first argument in it; once the user has closed it the program ends with 0. It
// starts the house as the program's main does: the application object with its dispatch
// guard, the hand-off of the workers and the window layer's interface of the session.
#include "platform/MainThread.h"
#include "platform/WavePortAudio.h"
#include "windows/Dispatch.h"
#include "windows/QtClientUi.h"
#include "windows/QtMainThread.h"
#include "windows/SoundChannel.h"
#include "windows/U_Sms.h"

#include <QByteArray>
#include <cstdio>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <text>\n", argv[0]);
        return 2;
    }
    const QString text = QString::fromUtf8(argv[1]);
    // Borderless windows are placed by their coordinates, which only X11 lets a program do.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    platform::UseRealSoundDevices();
    TApplication app(argc, argv);
    TQtMainThread mainThread;
    platform::SetMainThread(&mainThread);
    TQtClientUi clientUi;
    SetClientUi(&clientUi);

    auto sms = std::make_unique<TSmsFrm>();
    SmsFrm = sms.get();
    std::jthread worker([text] {
        SmsFrm->ShowOk(text);
        platform::GetMainThread().post([] { QCoreApplication::exit(0); });
    });
    int rc = app.exec();
    mainThread.shutdown();
    SmsFrm->Shutdown();
    worker.join();
    SmsFrm = nullptr;
    sms.reset();
    SoundChannel().Stop();
    SetClientUi(nullptr);
    platform::SetMainThread(nullptr);
    return rc;
}
