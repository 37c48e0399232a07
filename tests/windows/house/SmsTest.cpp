// The program's message window: order of boxes from several callers, its signal sound, its
// place, its plain text.
#include "HouseSupport.h"

#include "platform/CodePage.h"
#include "ui_U_Sms.h"
#include "windows/QtClientUi.h"
#include "windows/U_Sms.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <atomic>
#include <cmath>

using namespace house;
using namespace platform::literals;

namespace {

// The user in front of the box: notes each text as the box opens, and closes it with OK when
// told to (posted, so it happens inside whatever loop waits for the box).
class User : public QObject {
  public:
    // Installs the user as an event filter on the box, so it sees the box's Show before the box
    // handles it; the destructor removes it, since each test or loop pass has a User of its own on
    // the stack while the box lives on.
    explicit User(TSmsFrm* frm) : fFrm(frm) { frm->installEventFilter(this); }
    ~User() override { fFrm->removeEventFilter(this); }
    QStringList seen;
    // Set to false before the box opens to keep it open until the test calls CloseOpenBox itself.
    bool closing = true;
    std::function<void()> onShow; // runs once the box is open, before it is closed

    // Posted with the box as context, so it runs in whatever loop is serving events at that time;
    // the visibility check at run time makes a call that comes after the box has closed do
    // nothing.
    void CloseOpenBox() {
        QTimer::singleShot(0, fFrm, [f = fFrm] {
            if (f->isVisible()) f->ui->OkBtn->click();
        });
    }

  protected:
    // Records Text() as each box shows, so seen holds the boxes in the order they opened; returns
    // false so the box still handles its own Show.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == fFrm && e->type() == QEvent::Show) {
            seen << fFrm->Text();
            if (onShow) onShow();
            if (closing) CloseOpenBox();
        }
        return false;
    }

  private:
    TSmsFrm* fFrm;
};

// The fixture points the global SmsFrm at its own box for the test and clears it afterwards, so
// code that reaches the box through SmsFrm never finds a box that has been destroyed.
class SmsWindow : public ::testing::Test {
  protected:
    void SetUp() override { SmsFrm = &fFrm; }
    void TearDown() override { SmsFrm = nullptr; }
    TSmsFrm fFrm;
};

// Press, Move and Release deliver their mouse event at once through sendEvent, with the local and
// global positions given separately; Move reports the held buttons and no button of its own, and
// Release reports none held after it.
void Press(QWidget* w, QPoint local, QPoint global, Qt::MouseButton b = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseButtonPress, local, global, b, b, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}
void Move(QWidget* w, QPoint local, QPoint global, Qt::MouseButtons held = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseMove, local, global, Qt::NoButton, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}
void Release(QWidget* w, QPoint local, QPoint global, Qt::MouseButton b = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseButtonRelease, local, global, b, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

} // namespace

TEST_F(SmsWindow, TwoWorkersAtOnceAreBothShownInOrder) {
    User user(&fFrm);
    user.closing = false;
    std::atomic<int> returned{0};
    std::jthread first([&] {
        fFrm.ShowOk("первое");
        ++returned;
    });
    // The second worker starts only once the first box shows, so the order of the two requests is
    // fixed.
    ASSERT_TRUE(SpinUntil([&] { return fFrm.Text() == "первое"; }));
    std::jthread second([&] {
        fFrm.ShowOk("второе");
        ++returned;
    });
    // One request waits behind the open box and neither caller has come back: a second box does
    // not open over the first.
    ASSERT_TRUE(SpinUntil([&] { return fFrm.Waiting() == 1; }));
    EXPECT_EQ(returned, 0);
    user.closing = true;
    // Once the first box closes, the waiting one opens, and because closing is now true the user
    // closes it as well.
    user.CloseOpenBox();
    ASSERT_TRUE(SpinUntil([&] { return returned == 2; }));
    EXPECT_EQ(user.seen, (QStringList{"первое", "второе"}));
    EXPECT_FALSE(fFrm.isVisible());
}

// A handler that runs inside the box's loop (a call event, a timer) asks for a box of its
// own: it shows after the open one, and both callers come back.
TEST_F(SmsWindow, BoxAskedForWhileOneIsOpenShowsAfterIt) {
    User user(&fFrm);
    bool innerReturned = false;
    // The timer fires inside the loop of the box opened below, so its ShowOk is a request made
    // while a box is open on the same thread.
    QTimer::singleShot(0, [&] {
        fFrm.ShowOk("из обработчика");
        innerReturned = true;
    });
    user.closing = false;
    user.onShow = [&] {
        // Closed only once the second request is queued behind it.
        if (user.seen.size() == 1)
            QTimer::singleShot(0, [&] {
                // If nothing is waiting behind the open box when this runs, it stays open.
                if (fFrm.Waiting() == 1) {
                    user.closing = true;
                    user.CloseOpenBox();
                }
            });
    };
    fFrm.ShowOk("первое");
    EXPECT_TRUE(innerReturned);
    EXPECT_EQ(user.seen, (QStringList{"первое", "из обработчика"}));
}

TEST_F(SmsWindow, WorkerWithdrawsItsBoxWhenStoppedBeforeItShows) {
    User user(&fFrm);
    user.closing = false;
    std::atomic<bool> firstReturned{false};
    std::jthread first([&] {
        fFrm.ShowOk("первое");
        firstReturned = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return fFrm.Text() == "первое"; }));
    std::stop_source owner;
    std::atomic<bool> secondReturned{false};
    std::jthread second([&] {
        // Only this caller has a stop token; stopping it must release it while the first box is
        // still open.
        fFrm.ShowOk("отозвано", owner.get_token());
        secondReturned = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return fFrm.Waiting() == 1; }));
    owner.request_stop();
    ASSERT_TRUE(SpinUntil([&] { return secondReturned.load(); }));
    user.closing = true;
    user.CloseOpenBox();
    ASSERT_TRUE(SpinUntil([&] { return firstReturned.load(); }));
    // Events left over after the first box closes are served, so a withdrawn box that still opened
    // would show up in seen.
    QCoreApplication::processEvents();
    EXPECT_EQ(user.seen, QStringList{"первое"});
}

TEST_F(SmsWindow, ProgramEndReleasesEveryCaller) {
    User user(&fFrm);
    user.closing = false;
    std::atomic<int> returned{0};
    std::jthread a([&] {
        fFrm.ShowOk("1");
        ++returned;
    });
    ASSERT_TRUE(SpinUntil([&] { return fFrm.isVisible(); }));
    std::jthread b([&] {
        fFrm.ShowOk("2");
        ++returned;
    });
    ASSERT_TRUE(SpinUntil([&] { return fFrm.Waiting() == 1; }));
    // Shutdown releases the caller of the open box and the waiting one alike, and the waiting box
    // never opens.
    fFrm.Shutdown();
    ASSERT_TRUE(SpinUntil([&] { return returned == 2; }));
    EXPECT_FALSE(fFrm.isVisible());
    fFrm.ShowOk("после конца"); // returns at once
    EXPECT_EQ(user.seen, QStringList{"1"});
}

// The inner block ends TestSounds, which stops the channel and unhooks the WAV system, while the
// folder it wrote into still exists.
TEST_F(SmsWindow, SignalSoundIsRecordedOnTheWavFileDevice) {
    testsupport::TempDir dir;
    std::string out = dir.file("played.wav");
    {
        TestSounds sounds(out);
        User user(&fFrm);
        // The clock moves 100 samples past the signal's length while the box is open; the
        // recording still equals the signal exactly, so those extra samples add nothing to the
        // file.
        user.onShow = [&] { sounds.Advance(sounds.Signal.size() + 100); };
        TQtClientUi ui;
        ui.ShowOk(std::string("Сообщение"_cp));
        sounds.Advance(100);
        std::vector<std::int16_t> played;
        ASSERT_TRUE(platform::ReadWav(out, played, nullptr));
        EXPECT_EQ(played, sounds.Signal);
        EXPECT_EQ(user.seen, QStringList{"Сообщение"});
    }
}

TEST_F(SmsWindow, OpeningBoxStopsALoopingRing) {
    TestSounds sounds;
    SoundChannel().Play("INCALL", true);
    // With a 400-sample ring this plays 950 samples: the ring twice and the first 150 of a third
    // pass.
    sounds.Advance(sounds.Ring.size() * 2 + 150);
    User user(&fFrm);
    // Opening the box cuts the ring at 150 samples; of the 1200 samples that pass while it is
    // open, only the 250-sample signal is recorded.
    user.onShow = [&] { sounds.Advance(sounds.Ring.size() * 3); };
    fFrm.ShowOk("Номер временно недоступен");
    sounds.Advance(sounds.Ring.size());
    // The one-shot signal gives its device back once it has been played.
    EXPECT_TRUE(SpinUntil([] { return !SoundChannel().Playing(); }));
    EXPECT_EQ(sounds.Played(),
              Join({sounds.Ring, sounds.Ring, Head(sounds.Ring, 150), sounds.Signal}));
}

TEST_F(SmsWindow, MissingSoundOpensTheBoxSilently) {
    TestSounds sounds;
    // No sound file can be found here; the box must still open, and the TestSounds destructor sets
    // the folder back.
    SetSoundFolder("/nonexistent");
    User user(&fFrm);
    fFrm.ShowOk("без звука");
    sounds.Advance(1000);
    EXPECT_TRUE(sounds.Played().empty());
    EXPECT_EQ(user.seen, QStringList{"без звука"});
}

// Text reaches the box as plain text, never as markup; a long one wraps inside the box.
TEST_F(SmsWindow, TextIsShownPlainAndWrapped) {
    // Markup that would show bold and a link if it were taken as rich text, an empty text, and a
    // 200-letter word with no place to break it.
    const QString texts[] = {"<b>жирный</b> &amp; <a href='x'>ссылка</a>", "",
                             QString(40, QChar(u'ж')) + " " + QString(200, QChar(u'я'))};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        User user(&fFrm);
        QString shown;
        // Starts as rich text, so the plain-text check fails if the box never opened and onShow
        // never ran.
        Qt::TextFormat format = Qt::RichText;
        user.onShow = [&] {
            shown = fFrm.ui->sPanel1Caption->text();
            format = fFrm.ui->sPanel1Caption->textFormat();
            EXPECT_TRUE(fFrm.ui->OkBtn->isVisible());
            EXPECT_TRUE(fFrm.ui->smsLabel->isVisible());
            EXPECT_EQ(fFrm.ui->smsLabel->text(), "Сообщение");
            EXPECT_TRUE(fFrm.ui->sPanel1Caption->wordWrap());
            EXPECT_LE(fFrm.ui->sPanel1Caption->geometry().right(), fFrm.width());
        };
        fFrm.ShowOk(text);
        EXPECT_EQ(shown, text);
        EXPECT_EQ(format, Qt::PlainText);
    }
}

// The texts break their lines with CR: the box shows each line as its own.
TEST_F(SmsWindow, LineBreaksOfTheTextAreKept) {
    struct Case {
        QString text;
        int lines;
    };
    const Case cases[] = {
        {QStringLiteral("a\rb"), 2},
        {QStringLiteral("a\r\nb"), 2},
        {QStringLiteral("К сожалению, Ваш вызов не может\rбыть принят в настоящий момент.\r"
                        "Мы уже знаем что Вы пытались позвонить\rи свяжемся с Вами\r"
                        "в самое ближайшее время."),
         5},
        {QStringLiteral("Ошибка аутентификации на VoIP-сервере.\rОбратитесь в техподдержку."), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        User user(&fFrm);
        int lines = 0;
        user.onShow = [&] {
            QLabel* label = fFrm.ui->sPanel1Caption;
            const QFontMetrics fm(label->font());
            // The label's text is laid out in its contents rectangle with wrapping on; its height
            // divided by the line spacing, rounded, is the number of lines shown.
            const QRect laid = fm.boundingRect(
                label->contentsRect(), static_cast<int>(label->alignment()) | Qt::TextWordWrap,
                label->text());
            lines = static_cast<int>(
                std::lround(static_cast<double>(laid.height()) / fm.lineSpacing()));
            // Text() keeps the caller's CRs as they were given; only the label's laid-out lines
            // are counted.
            EXPECT_EQ(fFrm.Text(), c.text); // what the caller asked to show
        };
        fFrm.ShowOk(c.text);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(SmsWindow, LayoutOfTheBox) {
    User user(&fFrm);
    user.onShow = [&] {
        // Same size and OK button place that the program run on a display is measured and clicked
        // by.
        EXPECT_EQ(fFrm.size(), QSize(298, 198));
        EXPECT_TRUE(fFrm.windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(fFrm.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(fFrm.isModal());
        EXPECT_EQ(fFrm.ui->Image1->geometry(), QRect(8, 10, 16, 11));
        EXPECT_EQ(fFrm.ui->smsLabel->pos(), QPoint(31, 8));
        EXPECT_EQ(fFrm.ui->smsLabel->font().pixelSize(), 13);
        EXPECT_TRUE(fFrm.ui->smsLabel->font().bold());
        EXPECT_EQ(fFrm.ui->sSpeedButton1->geometry(), QRect(275, 6, 18, 18));
        EXPECT_EQ(fFrm.ui->OkBtn->geometry(), QRect(120, 168, 54, 27));
        EXPECT_EQ(fFrm.ui->OkBtn->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(fFrm.ui->sPanel1->property("skin").toString(), "SMSFORM");
        EXPECT_EQ(fFrm.ui->sSpeedButton1->property("skin").toString(), "SPEEDBUTTON");
    };
    fFrm.ShowOk("раскладка");
    // The close button closes the box as OK does.
    user.closing = false;
    // Posted with the close button as context and with closing off, so only the close button can
    // end this box.
    user.onShow = [&] { QTimer::singleShot(0, fFrm.ui->sSpeedButton1, &QToolButton::click); };
    fFrm.ShowOk("крестик");
    EXPECT_EQ(user.seen, (QStringList{"раскладка", "крестик"}));
}

// Where a left-button drag on the panel or the title takes the box, and that the next box
// opens where the last one was left.
struct Drag {
    const char* name;
    // Whether the press is on the title label instead of the panel.
    bool onLabel;
    // Height of the press within the pressed widget; the press is always at x 20.
    int pressY;
    Qt::MouseButton button;
    QPoint by;
    QPoint moved; // how far the box went
};

TEST_F(SmsWindow, DragMovesTheBoxAndTheNextOneOpensThere) {
    // A press 25 pixels down is below the strip that drags, the right button never drags, and a
    // drag far past the screen's corner is followed in full, not held at the edge.
    const std::vector<Drag> table = {
        {"panel top", false, 10, Qt::LeftButton, {40, 25}, {40, 25}},
        {"title label", true, 5, Qt::LeftButton, {-30, 12}, {-30, 12}},
        {"below the top strip", false, 25, Qt::LeftButton, {40, 25}, {0, 0}},
        {"right button", false, 10, Qt::RightButton, {40, 25}, {0, 0}},
        {"off the screen", false, 3, Qt::LeftButton, {-2000, -2000}, {-2000, -2000}},
    };
    QPoint centre;
    {
        User user(&fFrm);
        // The first box is shown under a User of its own, so the rows below start from a box that
        // has already been placed once.
        user.onShow = [&] { centre = fFrm.pos(); };
        fFrm.ShowOk("по центру");
    }
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    // On a 1024 by 768 screen that is (363, 285).
    EXPECT_EQ(centre, QPoint(screen.x() + (screen.width() - 298) / 2,
                             screen.y() + (screen.height() - 198) / 2));
    for (auto& d : table) {
        SCOPED_TRACE(d.name);
        QPoint start, during, next;
        User user(&fFrm);
        // Each row shows two boxes: the first one is dragged; at the second only its position is
        // read, since it must open where the first was left.
        user.onShow = [&] {
            if (user.seen.size() == 2) {
                next = fFrm.pos();
                return;
            }
            // The box keeps its place from row to row, so each row measures from where its own box
            // opened.
            start = fFrm.pos();
            QWidget* w = d.onLabel ? static_cast<QWidget*>(fFrm.ui->smsLabel) : fFrm.ui->sPanel1;
            QPoint local(20, d.pressY);
            QPoint global = w->mapToGlobal(local);
            Press(w, local, global, d.button);
            // The drag moves in two steps, halfway and then the full distance, before the button
            // is let go.
            Move(w, local + d.by / 2, global + d.by / 2, d.button);
            Move(w, local + d.by, global + d.by, d.button);
            Release(w, local + d.by, global + d.by, d.button);
            // Moves after the release take nothing with them.
            Move(w, local, global + d.by + QPoint(7, 7), Qt::NoButton);
            during = fFrm.pos();
        };
        fFrm.ShowOk("тащить");
        fFrm.ShowOk("снова");
        EXPECT_EQ(during - start, d.moved);
        EXPECT_EQ(next, during);
    }
}

// The standard information box of the service client: its text plain, the worker that asked
// for it released once the user closes it.
TEST(ClientUi, ShowMessageFromAWorkerOpensThePlainInformationBox) {
    TQtClientUi ui;
    std::atomic<bool> returned{false};
    QString text;
    Qt::TextFormat format = Qt::RichText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool returnedWhileOpen = true;
    // The box runs its own loop: the user is a timer that acts inside it.
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        text = box->text();
        format = box->textFormat();
        icon = box->icon();
        // Records whether the worker had already come back while the box was still open; it should
        // still be blocked.
        returnedWhileOpen = returned;
        box->button(QMessageBox::Ok)->click();
    });
    user.start(5);
    std::jthread worker([&] {
        ui.ShowMessage(std::string("<i>Нет связи</i>"_cp));
        returned = true;
    });
    // The worker returns only after the timer has pressed OK.
    ASSERT_TRUE(SpinUntil([&] { return returned.load(); }));
    EXPECT_EQ(text, "<i>Нет связи</i>");
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_FALSE(returnedWhileOpen);
}
