// The incoming-call window takes its clicks whatever modal window waits, opened before the
// ring or during it, while that window keeps blocking the rest of the program. Every click
// goes through the window system (the QWindow), where the modality check sits; a click sent to
// a widget would pass it by.
#include "tests/windows/house/HouseSupport.h"
#include "ui_U_Settings.h"
#include "ui_U_Sms.h"
#include "windows/Dispatch.h"
#include "windows/U_RefuseAcceptCallFrm.h"
#include "windows/U_Settings.h"
#include "windows/U_Sms.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

using namespace house;

namespace {

enum class Modal { None, Box, ErrorBox, Settings };
enum class Press { Accept, Refuse };

// A top-level window of the program behind the modal ones: it counts the clicks it takes.
struct Behind {
    Behind() {
        window.setObjectName(QStringLiteral("Behind"));
        window.setGeometry(40, 40, 300, 200);
        button.setGeometry(10, 10, 120, 40);
        QObject::connect(&button, &QPushButton::clicked, [this] { ++clicks; });
        window.show();
    }
    QWidget window;
    QPushButton button{&window};
    int clicks = 0;
};

// A left click at a widget's middle, delivered to its top-level window by the window system.
void ClickThroughWindow(QWidget* w) {
    QWidget* top = w->window();
    ASSERT_TRUE(top->windowHandle());
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}

class RingOverModal : public ::testing::Test {
  protected:
    void SetUp() override {
        sms = std::make_unique<TSmsFrm>();
        SmsFrm = sms.get();
        settings = std::make_unique<TSettingsFrm>();
        settings->Hooks.ShowOk = [](const QString&) {};
        ring = std::make_unique<TRefuseAcceptCallFrm>();
        auto note = [this](std::string what) { calls.push_back(std::move(what)); };
        ring->Hooks.AnswerCall = [note] { note("AnswerCall"); };
        ring->Hooks.RefuseCall = [note] { note("RefuseCall"); };
        ring->Hooks.Leave = [note] { note("Leave"); };
        ring->Hooks.Close = [note] { note("Close"); };
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&behind.window));
    }
    void TearDown() override {
        ring.reset();
        settings.reset();
        sms.reset();
    }

    // Runs body while the modal window of kind waits in its own loop (as the program opens
    // it); body closes it.
    void WhileOpen(Modal kind, const std::function<void()>& body) {
        if (kind == Modal::None) {
            body();
            return;
        }
        bool ran = false;
        QTimer::singleShot(0, [&] {
            ran = true;
            QPointer<QWidget> opened = QApplication::activeModalWidget();
            body();
            // A failed step leaves the window open: it must not hold the test for ever.
            if (opened == sms.get() && sms->isVisible())
                sms->ui->OkBtn->click();
            else if (opened && opened->isVisible())
                opened->hide();
        });
        switch (kind) {
        case Modal::Box:
            sms->ShowOk(QStringLiteral("аудиоустройство не готово"));
            break;
        case Modal::ErrorBox:
            StandardBox(QMessageBox::Critical, QStringLiteral("Ошибка"));
            break;
        case Modal::Settings:
            settings->exec();
            break;
        case Modal::None:
            break;
        }
        EXPECT_TRUE(ran);
    }

    void Ring() {
        ring->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(ring.get()));
    }

    void Press(enum Press p) {
        ClickThroughWindow(p == Press::Accept ? static_cast<QWidget*>(AcceptCallBtn)
                                              : static_cast<QWidget*>(RefuseCallBtn));
    }

    TestSounds sounds;
    Behind behind;
    std::unique_ptr<TSmsFrm> sms;
    std::unique_ptr<TSettingsFrm> settings;
    std::unique_ptr<TRefuseAcceptCallFrm> ring;
    std::vector<std::string> calls;
};

TEST_F(RingOverModal, AnsweredWhateverWaits) {
    struct Row {
        const char* name;
        Modal modal;
        bool ringFirst; // the call rings before the modal window opens
        enum Press press;
        std::vector<std::string> expected;
    };
    const std::vector<Row> table = {
        {"a box open, then a ring", Modal::Box, false, Press::Accept, {"AnswerCall"}},
        {"the settings window open, then a ring",
         Modal::Settings,
         false,
         Press::Refuse,
         {"RefuseCall", "Leave", "Close"}},
        {"an error box open, then a ring", Modal::ErrorBox, false, Press::Accept, {"AnswerCall"}},
        {"a ring, then a box", Modal::Box, true, Press::Accept, {"AnswerCall"}},
        {"a ring, then the settings window", Modal::Settings, true, Press::Accept, {"AnswerCall"}},
        {"no modal window", Modal::None, false, Press::Refuse, {"RefuseCall", "Leave", "Close"}},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        calls.clear();
        behind.clicks = 0;
        if (r.ringFirst) Ring();
        WhileOpen(r.modal, [&] {
            if (!r.ringFirst) Ring();
            ASSERT_TRUE(ring->isVisible());
            // The rest of the program stays behind the modal window while it rings; with no
            // modal window it takes clicks while the call rings.
            ClickThroughWindow(&behind.button);
            EXPECT_EQ(behind.clicks, r.modal == Modal::None ? 1 : 0);
            EXPECT_TRUE(calls.empty());

            Press(r.press);
            EXPECT_EQ(calls, r.expected);
            EXPECT_FALSE(ring->isVisible());
            if (r.modal == Modal::None) return;

            // The modal window has its input back, and the rest still waits behind it.
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_TRUE(modal);
            EXPECT_TRUE(modal->isVisible());
            ClickThroughWindow(&behind.button);
            EXPECT_EQ(behind.clicks, 0);
            EXPECT_EQ(QGuiApplication::focusWindow(), modal->windowHandle());
            switch (r.modal) {
            case Modal::Box:
                ClickThroughWindow(sms->ui->OkBtn);
                EXPECT_FALSE(sms->isVisible());
                break;
            case Modal::ErrorBox:
                ClickThroughWindow(static_cast<QMessageBox*>(modal)->button(QMessageBox::Ok));
                break;
            case Modal::Settings:
                // Escape reaches the window that has the keyboard: the settings window closes.
                QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
                EXPECT_FALSE(settings->isVisible());
                break;
            case Modal::None:
                break;
            }
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        });
        EXPECT_FALSE(ring->isVisible());
        EXPECT_FALSE(settings->isVisible());
        EXPECT_FALSE(sms->isVisible());
        // Once everything has closed the program takes clicks again.
        ClickThroughWindow(&behind.button);
        EXPECT_EQ(behind.clicks, r.modal == Modal::None ? 2 : 1);
    }
}

// The box the ring opened over closes while it rings, and the settings window it stood on
// waits on: the ring is answered over that one, which then has the keyboard.
TEST_F(RingOverModal, AnsweredOverTheWindowLeftWhenTheBoxCloses) {
    WhileOpen(Modal::Settings, [&] {
        WhileOpen(Modal::Box, [&] {
            Ring();
            ClickThroughWindow(sms->ui->OkBtn);
            EXPECT_FALSE(sms->isVisible());
        });
        ASSERT_TRUE(ring->isVisible());
        ClickThroughWindow(&behind.button);
        EXPECT_EQ(behind.clicks, 0);
        Press(Press::Accept);
        EXPECT_EQ(calls, std::vector<std::string>{"AnswerCall"});
        EXPECT_FALSE(ring->isVisible());
        ASSERT_EQ(QGuiApplication::focusWindow(), settings->windowHandle());
        QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
        EXPECT_FALSE(settings->isVisible());
    });
}

} // namespace
