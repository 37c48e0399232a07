// Workers told to end (log-out, exit): a request whose answer the server holds back ends with
// its failure reaction, and a hand-over to a GUI thread that is busy stopping the worker is
// given up, so the GUI thread never waits on a worker that waits on it.
#include "tests/service/protocol/ProtocolTest.h"

#include "platform/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What happened, in order, from every thread.
class EventLog {
  public:
    void add(std::string e) {
        std::lock_guard lock(fLock);
        fEvents.push_back(std::move(e));
        fChanged.notify_all();
    }
    void clear() {
        std::lock_guard lock(fLock);
        fEvents.clear();
    }
    std::vector<std::string> get() const {
        std::lock_guard lock(fLock);
        return fEvents;
    }
    // Waits until e has happened (bounded, so that a fault fails rather than hangs).
    bool waitFor(const std::string& e) {
        std::unique_lock lock(fLock);
        return fChanged.wait_for(lock, 20s, [&] {
            return std::find(fEvents.begin(), fEvents.end(), e) != fEvents.end();
        });
    }

  private:
    mutable std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<std::string> fEvents;
};

// The test's GUI thread, noting every hand-over a worker asks of it.
class WatchedGui : public platform::MainThread {
  public:
    explicit WatchedGui(EventLog& log) : fLog(log) {}
    bool send(platform::Task task, std::stop_token stop) override {
        if (!fLoop.isMainThread()) fLog.add("hand-over asked");
        return fLoop.send(std::move(task), stop);
    }
    void post(platform::Task task) override { fLoop.post(std::move(task)); }
    bool isMainThread() const override { return fLoop.isMainThread(); }
    platform::LoopThread& loop() { return fLoop; }

  private:
    EventLog& fLog;
    platform::LoopThread fLoop;
};

// Every call to the windows goes into the same log.
class LoggingUi : public TRecordingUi {
  public:
    explicit LoggingUi(EventLog& log) : fLog(log) {}
    void ShowOk(const std::string& text) override { fLog.add("ShowOk:" + text); }
    void ShowMessage(const std::string& text) override { fLog.add("ShowMessage:" + text); }
    void UnseenMessages() override { fLog.add("UnseenMessages"); }
    void CallerInfo(bool found) override { fLog.add(found ? "CallerInfo:1" : "CallerInfo:0"); }

  private:
    EventLog& fLog;
};

const std::string kFound = "SENDNAME:\n\rA\tB\tC\t\t\tOrg\t\t\n\rEND.";
const std::string kNewMessage = "654321" + std::string(36, '1') + "2026-06-01 13:00:00hi\t\t\v\v";

class WorkerStopTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        platform::SetMainThread(&gui);
        SetClientUi(&loggingUi);
        std::lock_guard lock(ServicesLock);
        Services.resize(1);
        Services[0].IDSrvc = std::string(36, 'a');
        Services[0].mess = {TMess{"123456", "own", "01.06.2026 10:00:00", "", "id", false}};
    }
    void TearDown() override {
        StopCallerNameLookups();
        platform::SetMainThread(nullptr);
        ProtocolTest::TearDown();
    }
    // Bounded, so that a request that never goes out fails the test.
    void WaitForRequestAtServer() {
        for (int i = 0; i < 1000 && server.Requests().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(server.Requests().empty());
        log.add("at server");
    }

    EventLog log;
    WatchedGui gui{log};
    LoggingUi loggingUi{log};
};

struct HeldBackCase {
    const char* name;
    const char* keyword;
    std::string answer;                               // what the server would have said, too late
    std::function<std::string(std::stop_token)> call; // the request's result as text
    std::string failure;                              // its failure reaction
};

// The answer would change the result: a transfer that went on waiting for it would show.
TEST_F(WorkerStopTest, StopEndsATransferWhoseAnswerIsHeldBack) {
    std::vector<HeldBackCase> cases = {
        {"message fetch", "GETCLIENTREFUSEMESSAGESNEW", kNewMessage,
         [](std::stop_token st) {
             return std::string(FetchMessages(st) ? "true" : "false") + " rows " +
                    std::to_string(CopyServices()[0].mess.size());
         },
         "false rows 1"},
        {"registration check", "CONFORMREGISTRATION", "CONFORMREGISTRATION:\n\r1\n\rEND.",
         [](std::stop_token st) { return std::to_string(ConformRegistration("123456", st)); }, "0"},
        {"identifier report", "SENDTEAMVIEWERID", "",
         [](std::stop_token st) {
             SendTeamViewerID("987 654 321", st);
             return std::string("done");
         },
         "done"},
        {"caller lookup", "GETNAME", kFound,
         [](std::stop_token st) {
             TUserProfile p;
             p.Surname = "kept";
             return std::string(GetName("654321", p, st) ? "true " : "false ") + p.Surname;
         },
         "false kept"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        // Longer than any sound stop may take, shorter than the test's own time limit.
        server.Set(c.keyword, agentserver::Reply{c.answer, 20000});
        std::string result;
        std::jthread worker([&](std::stop_token st) {
            result = c.call(st);
            log.add("returned");
        });
        WaitForRequestAtServer();
        log.add("stop");
        worker.request_stop();
        worker.join();
        gui.loop().drain();
        EXPECT_EQ(result, c.failure);
        EXPECT_EQ(log.get(), (std::vector<std::string>{"at server", "stop", "returned"}));
        log.clear();
    }
}

// The GUI thread runs the log-out: it stops the worker and waits for it to end while the
// worker waits to hand its result over. The hand-over is given up and the log-out goes on.
TEST_F(WorkerStopTest, HandOverToTheGuiThreadIsGivenUpWhenTheWorkerIsStopped) {
    struct Case {
        const char* name;
        const char* keyword;
        std::string answer;
        std::function<void()> start; // starts the worker
        std::function<void()> stop;  // the log-out's part: stop the worker, wait for its end
    };
    std::jthread fetcher;
    std::vector<Case> cases = {
        {"message fetch", "GETCLIENTREFUSEMESSAGESNEW", kNewMessage,
         [&] { fetcher = std::jthread([](std::stop_token st) { FetchMessages(st); }); },
         [&] {
             fetcher.request_stop();
             fetcher.join();
         }},
        {"caller lookup", "GETNAME", kFound, [] { StartGetCallerName("<sip:654321@h>"); },
         [] { StopCallerNameLookups(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set(c.keyword, c.answer);
        gui.loop().send([&] {
            c.start();
            ASSERT_TRUE(log.waitFor("hand-over asked"));
            log.add("log-out");
            c.stop();
            log.add("worker ended");
        });
        gui.loop().drain();
        EXPECT_EQ(log.get(),
                  (std::vector<std::string>{"hand-over asked", "log-out", "worker ended"}));
        log.clear();
    }
    // The stopped fetch wrote nothing back.
    EXPECT_EQ(CopyServices()[0].mess.size(), 1u);
}

} // namespace
