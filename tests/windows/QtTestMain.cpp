// Window tests run GoogleTest inside a QApplication, so widgets, timers and queued calls
// work as they do in the program. Without a platform named they need no display: CTest's
// test listing runs them bare, too.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
