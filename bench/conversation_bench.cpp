// The conversation grid: drawing a whole conversation, and drawing the three rows a fetch
// added to a conversation of a given length. The increment should cost the same at every
// length; only the first draw grows with it.
#include "windows/UTCLStringGrid.h"
#include "windows/U_Conversation.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

// Builds one QApplication on the first call and returns it on every later call, so each benchmark
// can call App() first. argc and argv are static because QApplication keeps references to them,
// and they must outlive it.
QApplication& App() {
    static int argc = 1;
    static char name[] = "bench_conversation";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QApplication> app = [] {
        // The platform is set before the QApplication is built, because the platform plugin is
        // chosen when it is constructed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return std::make_unique<QApplication>(argc, argv);
    }();
    return *app;
}

const std::string kMe = "123456";

// Every third index (0, 3, 6, …) is a message from kMe and the rest come from the other number.
// The minute runs from 10 to 59, and IDmess is 36 copies of one letter. For example, i = 27 gives
// 27 % 26 = 1, so the id is all 'b'. Ids repeat every 26 messages, while the text stays unique by
// index.
TMess Message(int i) {
    TMess m;
    m.Name = i % 3 == 0 ? kMe : "654321";
    m.Text = "Message " + std::to_string(i) +
             " of a usual length, a few words that wrap now and then in the text column.";
    m.MTime = "01.06.2026 10:" + std::to_string(10 + i % 50) + ":00";
    m.IDmess = std::string(36, static_cast<char>('a' + i % 26));
    return m;
}

// Entry 0 is a TMess built directly with only its second field set. Entries 1 to rows-1 come from
// Message, so the vector holds rows entries, and still one entry when rows is 0. The reserve
// leaves room for 4096 appended entries before the vector reallocates.
std::vector<TMess> Conversation(int rows) {
    std::vector<TMess> mess;
    mess.reserve(static_cast<std::size_t>(rows) + 4096);
    mess.push_back(TMess{"", "01.06.2026", "", "", "", false});
    for (int i = 1; i < rows; ++i)
        mess.push_back(Message(i));
    return mess;
}

// Members are built in declaration order: grid first, so dialog can take its address, then view
// over dialog. The constructor body sizes the grid and sets it up only after all three exist. The
// view's lambda shows kMe as "Я" and any other number as it is.
struct Drawn {
    Drawn() {
        grid.resize(800, 500);
        SetUpDialogGrid(&grid);
    }
    TCLStringGrid grid;
    TStringGridDialog dialog{&grid};
    TDialogView view{dialog, [](const std::string& number) {
                         return number == kMe ? QStringLiteral("Я")
                                              : QString::fromStdString(number);
                     }};
};

// Only Draw is timed. Building a fresh Drawn and destroying it are paused out, so every iteration
// draws the full conversation into an empty grid.
void BM_FirstDraw(benchmark::State& state) {
    App();
    const auto mess = Conversation(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto drawn = std::make_unique<Drawn>();
        state.ResumeTiming();
        drawn->view.Draw(mess, false, kMe);
        state.PauseTiming();
        drawn.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstDraw)->Arg(5000)->Unit(benchmark::kMillisecond);

// One full draw happens before the loop. Each iteration then appends three messages with the timer
// paused and times only Draw with true as its second argument. next continues from mess.size(), so
// new indices never repeat. Items processed is 3 per iteration, which gives a per-row rate at each
// length.
void BM_ThreeRowIncrement(benchmark::State& state) {
    App();
    auto mess = Conversation(static_cast<int>(state.range(0)));
    Drawn drawn;
    drawn.view.Draw(mess, false, kMe);
    int next = static_cast<int>(mess.size());
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 3; ++i) {
            TMess m = Message(next++);
            // The sender is overwritten so all three rows come from the other party, even when
            // next % 3 == 0 would have made one of them from kMe.
            m.Name = "654321";
            mess.push_back(std::move(m));
        }
        state.ResumeTiming();
        drawn.view.Draw(mess, true, kMe);
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_ThreeRowIncrement)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The window resized: the text column takes the new width and every row wraps anew.
void BM_Resize(benchmark::State& state) {
    App();
    const auto mess = Conversation(static_cast<int>(state.range(0)));
    Drawn drawn;
    drawn.view.Draw(mess, false, kMe);
    int width = 570;
    for (auto _ : state) {
        // The width flips on every iteration, 670 first and then 570, so every iteration sets a
        // new width for column 1.
        width = width == 570 ? 670 : 570;
        drawn.grid.SetColWidths(1, width);
        drawn.grid.FitRowHeights(0, drawn.grid.RowCount());
    }
}
BENCHMARK(BM_Resize)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace
