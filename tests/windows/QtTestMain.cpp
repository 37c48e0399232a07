// Window tests run GoogleTest inside the program's own application object, so widgets,
// timers, queued calls and the dispatch guard work as they do in the program. Without a
// platform named they need no display: CTest's test listing runs them bare, too.
#include "platform/MainThread.h"
#include "windows/Dispatch.h"
#include "windows/QtMainThread.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Sounds go to the WAV-file stand-in, whose clock only a test moves: no test reaches for
    // the machine's sound devices.
    if (!qEnvironmentVariableIsSet("KALVO_SOUND")) {
        qputenv("KALVO_SOUND", "wav");
        qputenv("KALVO_SOUND_CLOCK", "test");
    }
    TApplication app(argc, argv);
    TQtMainThread mainThread;
    platform::SetMainThread(&mainThread);
    // A modal error box would stop the test for ever: an error nobody expected fails it.
    SetErrorBoxHook(
        [](const QString& text) { ADD_FAILURE() << "error box: " << text.toStdString(); });
    int rc = RUN_ALL_TESTS();
    mainThread.shutdown();
    platform::SetMainThread(nullptr);
    return rc;
}
