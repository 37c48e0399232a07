// The main window's layout at its two usual sizes: the stored positions applied once, the
// limits kept while the window is resized, the positions of a drag stored at exit and found
// again at the next start, and the menu bar.
#include "service/Chat.h"
#include "service/Params.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "windows/Skin.h"
#include "windows/UTCLStringGrid.h"
#include "windows/U_Main.h"
#include "windows/U_MainLayout.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

namespace {

class LayoutTest : public testing::Test {
  protected:
    void SetUp() override { SetLogFileName(dir.file("log.txt")); }
    void TearDown() override { frm.reset(); }

    // A main window on the stored positions given, shown at w by h.
    void Make(int w, int h, const std::string& general = {}) {
        mainwintest::WriteSettings(dir.path().string(), "http://127.0.0.1:9", 9, false);
        std::string ini = testsupport::ReadFile(dir.file("Oskel.ini"));
        ini.replace(ini.find("[general]\n"), 10,
                    "[general]\nleft=0\ntop=0\nwidth=" + std::to_string(w) +
                        "\nheight=" + std::to_string(h) + "\n" + general);
        testsupport::WriteFile(dir.file("Oskel.ini"), ini);
        frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
        frm->FormCreate();
        frm->show();
        Settle();
    }
    // Lets the queued relayouts run.
    void Settle() {
        QTest::qWait(50);
        QApplication::processEvents();
    }
    int Services() const { return frm->sPanelServices->width(); }
    int Specialists() const { return frm->sSpecialists->height(); }
    int Bottom() const { return frm->sBottomContent->height(); }
    int Content() const { return frm->sPanelContent->height(); }

    // Drags a splitter's handle by delta pixels, as the mouse does.
    void Drag(QSplitter* s, int delta) {
        QSplitterHandle* h = s->handle(1);
        QPoint at(1, 1),
            to = s->orientation() == Qt::Horizontal ? QPoint(1 + delta, 1) : QPoint(1, 1 + delta);
        auto send = [&](QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
            QMouseEvent e(type, QPointF(p), QPointF(h->mapToGlobal(p)), Qt::LeftButton, buttons,
                          Qt::NoModifier);
            QApplication::sendEvent(h, &e);
        };
        send(QEvent::MouseButtonPress, at, Qt::LeftButton);
        send(QEvent::MouseMove, to, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);
        Settle();
    }

    testsupport::TempDir dir;
    std::unique_ptr<TMainFrm> frm;
};

TEST_F(LayoutTest, StoredPositionsAppliedOnceAndKeptAcrossResizes) {
    struct Case {
        int w, h;
        int splitterPos;
        double splitter2Pos;
        int splitter3Pos;
        int services; // expected width of the services column
    } cases[] = {
        {800, 600, 300, 0.3357, 99, 300},
        {1280, 1024, 350, 0.4, 120, 350},
        // Wider than half the window: half the window.
        {800, 600, 500, 0.3357, 99, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Make(c.w, c.h,
             "SplitterPos=" + std::to_string(c.splitterPos) +
                 "\nSplitter2Pos=" + std::to_string(c.splitter2Pos) +
                 "\nSplitter3Pos=" + std::to_string(c.splitter3Pos) + "\n");
        ASSERT_EQ(frm->size(), QSize(c.w, c.h));
        EXPECT_EQ(Services(), c.services);
        EXPECT_GE(frm->sPanelContent->width(), kMinContentWidth);
        EXPECT_EQ(Specialists(), static_cast<int>(std::nearbyint(Content() * c.splitter2Pos)));
        EXPECT_EQ(Bottom(), c.splitter3Pos);
        // The conversation's columns fill the grid, beside its scroll bar when it shows one.
        EXPECT_EQ(frm->DialogRE->columnWidth(0) + frm->DialogRE->columnWidth(1) +
                      frm->DialogRE->columnWidth(2),
                  frm->DialogRE->viewport()->width());
        // The conversation keeps at least half of its part.
        EXPECT_GE(frm->sTopContent->height(), frm->sDialogs->height() / 2);

        // Resizes keep the pixels: no fraction is applied again.
        int specialists = Specialists();
        for (QSize s : {QSize(1100, 900), QSize(900, 700), QSize(c.w, c.h)}) {
            frm->resize(s);
            Settle();
            EXPECT_EQ(Specialists(), specialists) << s.width();
            EXPECT_EQ(Bottom(), c.splitter3Pos) << s.width();
            EXPECT_LE(Services(), std::max(kMinServicesWidth, frm->width() / 2)) << s.width();
            EXPECT_EQ(frm->DialogRE->columnWidth(0) + frm->DialogRE->columnWidth(1) +
                          frm->DialogRE->columnWidth(2),
                      frm->DialogRE->viewport()->width())
                << s.width();
        }
        frm.reset();
    }
}

TEST_F(LayoutTest, WindowRefusesToShrinkBelow800By600) {
    Make(800, 600);
    frm->resize(700, 500);
    Settle();
    EXPECT_EQ(frm->size(), QSize(800, 600));
    EXPECT_EQ(frm->minimumSize(), QSize(800, 600));
    EXPECT_GE(Services(), kMinServicesWidth);
    EXPECT_GE(Specialists(), kMinSpecialistsHeight);
}

TEST_F(LayoutTest, TextColumnLeavesRoomForTheScrollBar) {
    Make(800, 600);
    TCLStringGrid* grid = frm->DialogRE;
    int full = grid->columnWidth(1);
    grid->SetRowCount(200);
    Settle();
    ASSERT_TRUE(grid->verticalScrollBar()->isVisible());
    EXPECT_EQ(grid->columnWidth(1), full - grid->verticalScrollBar()->width());
    EXPECT_EQ(grid->columnWidth(0) + grid->columnWidth(1) + grid->columnWidth(2),
              grid->viewport()->width());
    grid->SetRowCount(1);
    Settle();
    EXPECT_EQ(grid->columnWidth(1), full);
}

TEST_F(LayoutTest, DraggedPositionsAreStoredAtExitAndFoundAtTheNextStart) {
    Make(1280, 1024);
    Drag(frm->sSplitter1, 60);
    Drag(frm->sSplitter2, 40);
    Drag(frm->sSplitter3, -30);
    int services = Services(), specialists = Specialists(), bottom = Bottom();
    EXPECT_GT(services, 340);
    EXPECT_EQ(SplitterPos, services);
    EXPECT_DOUBLE_EQ(Splitter2Pos, static_cast<double>(specialists) / Content());
    EXPECT_EQ(Splitter3Pos, bottom);
    EXPECT_GT(bottom, 99 + 20);
    frm->N1Click(); // "Закрыть программу"
    frm.reset();    // and the end of the program

    SplitterPos = 300;
    Splitter2Pos = 0.3357;
    Splitter3Pos = 99;
    std::string ini = testsupport::ReadFile(dir.file("Oskel.ini"));
    frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
    frm->FormCreate();
    frm->show();
    Settle();
    EXPECT_EQ(Services(), services) << ini;
    EXPECT_NEAR(Specialists(), specialists, 1) << ini;
    EXPECT_EQ(Bottom(), bottom) << ini;
}

TEST_F(LayoutTest, ServiceColumnButtonsLightUpUnderTheMouse) {
    Make(800, 600);
    for (QWidget* b : {frm->sCityRingButton, frm->sMessButton}) {
        EXPECT_EQ(SkinSection(b), QStringLiteral("SRVBUTTON"));
        QEvent enter(QEvent::Enter), leave(QEvent::Leave);
        QApplication::sendEvent(b, &enter);
        EXPECT_EQ(SkinSection(b), QStringLiteral("MOUSEONSRVBUT"));
        QApplication::sendEvent(b, &leave);
        EXPECT_EQ(SkinSection(b), QStringLiteral("SRVBUTTON"));
    }
}

TEST_F(LayoutTest, MenuBarHoldsTheThreeCommands) {
    Make(800, 600);
    QList<QAction*> top = frm->menuBar()->actions();
    ASSERT_EQ(top.size(), 1);
    EXPECT_EQ(top[0]->text(), QStringLiteral("Меню"));
    QStringList items;
    for (QAction* a : top[0]->menu()->actions())
        items << a->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("Дополнительные настройки..."),
                                  QStringLiteral("Завершить сеанс"),
                                  QStringLiteral("Закрыть программу")}));
}

} // namespace

namespace {

void SetServices(const std::vector<std::pair<std::string, std::string>>& list) {
    std::lock_guard lock(ServicesLock);
    Services.clear();
    for (const auto& [id, name] : list) {
        service s;
        s.IDSrvc = id;
        s.code = id;
        s.Name = name;
        Services.push_back(s);
    }
    ServicesCount = static_cast<int>(Services.size());
}

TEST_F(LayoutTest, ServiceMenuItemOfAServiceNoLongerListedDoesNothing) {
    Make(800, 600);
    SetServices({{"a", "A"}, {"b", "B"}});
    QMenu menu;
    QAction* second = AddServiceMenuItem(menu, 1, ::Services[1]);
    // While the menu was open a login brought the services in another order, then without
    // the second one.
    SetServices({{"b", "B"}, {"a", "A"}});
    frm->hide();
    frm->PopupMenuItemsClick(second);
    EXPECT_FALSE(frm->isVisible()); // "b" moved: index 1 is another service now
    SetServices({{"a", "A"}});
    frm->PopupMenuItemsClick(second);
    EXPECT_FALSE(frm->isVisible());
    // Still where it was: the window shows.
    SetServices({{"a", "A"}, {"b", "B"}});
    frm->PopupMenuItemsClick(second);
    EXPECT_TRUE(frm->isVisible());
    SetServices({});
}

} // namespace
