// The hand-off from workers to the GUI thread and the one dispatch guard around it.
#include "HouseSupport.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"
#include "windows/QtMainThread.h"

#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <future>
#include <stdexcept>

using namespace house;
using namespace platform::literals;

TEST(HandOff, SendFromWorkerRunsWhileTheGuiThreadIsInAModalBox) {
    auto& mt = platform::GetMainThread();
    QMessageBox box(QMessageBox::Information, "t", "modal");
    std::atomic<bool> ran{false};
    std::promise<bool> sent;
    std::jthread worker;
    QTimer::singleShot(0, [&] {
        // Started from inside the box's own loop: the send can only run there.
        worker = std::jthread([&] {
            sent.set_value(mt.send([&] {
                ran = true;
                box.done(0);
            }));
        });
    });
    box.exec();
    EXPECT_TRUE(sent.get_future().get());
    EXPECT_TRUE(ran);
}

TEST(HandOff, SendOnTheGuiThreadRunsInline) {
    bool ran = false;
    EXPECT_TRUE(platform::GetMainThread().send([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A worker waiting for a GUI thread that never serves it is let go by its stop token or by
// the program's end; the task never runs, not even when the GUI thread serves it later.
TEST(HandOff, WaitingSendIsReleasedByStopOrProgramEnd) {
    for (bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stop token" : "program end");
        TQtMainThread mt;
        std::stop_source owner;
        std::atomic<bool> ran{false};
        std::promise<bool> sent;
        std::thread worker(
            [&] { sent.set_value(mt.send([&] { ran = true; }, owner.get_token())); });
        // The GUI thread is busy elsewhere: its events are not served while the worker waits.
        while (mt.waitingSends() == 0)
            std::this_thread::yield();
        if (byStop)
            owner.request_stop();
        else
            mt.shutdown();
        EXPECT_FALSE(sent.get_future().get());
        worker.join();
        QCoreApplication::processEvents();
        EXPECT_FALSE(ran);
    }
}

TEST(HandOff, PostRunsLaterInOrderAndNothingAfterTheEnd) {
    TQtMainThread mt;
    std::vector<int> order;
    std::thread([&] {
        mt.post([&] { order.push_back(1); });
        mt.post([&] { order.push_back(2); });
    }).join();
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(SpinUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    mt.shutdown();
    mt.post([&] { order.push_back(3); });
    QCoreApplication::processEvents();
    EXPECT_EQ(order.size(), 2u);
}

// What a failing handler shows: the silent abort nothing, any other error its own text in
// the error box (a protocol text in its code page shows right), and the program goes on.
struct Failure {
    const char* name;
    std::function<void()> raise;
    QStringList box;
};

class Failing : public QObject {
    Q_OBJECT
  signals:
    void Fired();
};

static std::vector<Failure> Failures() {
    return {
        {"silent abort", [] { throw platform::SilentAbort(); }, {}},
        {"error", [] { throw std::runtime_error("сбой связи"); }, {"сбой связи"}},
        {"protocol text",
         [] { throw std::runtime_error(std::string("Не могу инициировать динамики"_cp)); },
         {"Не могу инициировать динамики"}},
        {"not an exception class", [] { throw 42; }, {"unknown error"}},
    };
}

TEST(DispatchGuard, ExceptionInASlotReachesTheErrorBoxAndTheWorkerIsReleased) {
    for (auto& f : Failures()) {
        SCOPED_TRACE(f.name);
        BoxWatch watch;
        Failing source;
        QObject::connect(&source, &Failing::Fired, [&] { f.raise(); });
        std::promise<bool> sent;
        std::thread worker(
            [&] { sent.set_value(platform::GetMainThread().send([&] { emit source.Fired(); })); });
        auto done = sent.get_future();
        ASSERT_TRUE(SpinUntil(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_TRUE(done.get());
        worker.join();
        EXPECT_EQ(watch.Texts(), f.box);
    }
}

TEST(DispatchGuard, ExceptionInAnEventHandlerReachesTheErrorBox) {
    for (auto& f : Failures()) {
        SCOPED_TRACE(f.name);
        BoxWatch watch;
        bool after = false;
        // Both reach their handlers through the application's notify(); the second one runs,
        // so the loop survived the first.
        QTimer::singleShot(0, [&] { f.raise(); });
        QTimer::singleShot(0, [&] { after = true; });
        ASSERT_TRUE(SpinUntil([&] { return after; }));
        EXPECT_EQ(watch.Texts(), f.box);
    }
}

TEST(DispatchGuard, ErrorOfAWorkerThreadBodyIsShownOnTheGuiThread) {
    BoxWatch watch;
    std::thread([] { platform::RunGuarded([] { throw std::runtime_error("поток"); }); }).join();
    ASSERT_TRUE(SpinUntil([&] { return !watch.Texts().isEmpty(); }));
    EXPECT_EQ(watch.Texts(), QStringList{"поток"});
}

#include "HandOffTest.moc"
