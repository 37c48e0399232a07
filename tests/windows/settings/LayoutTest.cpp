// The main window's layout at its two usual sizes: the stored positions applied once, the
// limits kept while the window is resized, the positions of a drag stored at exit and found
// again at the next start, and the menu bar.
#include "service/Chat.h"
#include "service/Params.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "windows/QtClientUi.h"
#include "windows/Skin.h"
#include "windows/UTCLStringGrid.h"
#include "windows/U_AllSpecialistsFrame.h"
#include "windows/U_CallFrame.h"
#include "windows/U_Main.h"
#include "windows/U_MainLayout.h"
#include "windows/U_ServicesFrame.h"
#include "windows/U_SpecialistFrame.h"
#include "windows/U_SupportFrame.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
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

// The service menu: while it is open a login brings the services in another order, or without
// the chosen one. The item opens the service it names, wherever
// the list holds it now; one no longer listed leaves the window as it was.
TEST_F(LayoutTest, ServiceMenuActionSelectsTheServiceItNames) {
    Make(800, 600);
    agentserver::Server server;
    server.Set("GETDATE", "SENDDATE:\n\r14.12.2026 10:00:00\n\rEND.");
    AgentScriptURL = server.AgentScript();
    TQtClientUi ui;
    SetClientUi(&ui);
    LoggedIn = true;
    frm->BindWindows();
    struct Case {
        const char* chosen;
        std::vector<std::pair<std::string, std::string>> whileOpen;
        int selected; // -1: the window stays hidden and the selection as it was
    } cases[] = {
        {"B", {{"a", "A"}, {"b", "B"}, {"c", "C"}}, 1},
        {"B", {{"b", "B"}, {"c", "C"}, {"a", "A"}}, 0},
        {"A", {{"b", "B"}, {"c", "C"}, {"a", "A"}}, 2},
        {"C", {{"a", "A"}, {"b", "B"}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen + std::to_string(c.selected));
        SetServices({{"a", "A"}, {"b", "B"}, {"c", "C"}});
        frm->Hooks.CreateServicesGrid();
        CurrentService = 1;
        frm->hide();
        // The menu as the call frame fills it; the list changes while it is open.
        QMenu menu;
        std::vector<QAction*> items;
        WithServices([&](const std::vector<service>& all) {
            for (std::size_t i = 0; i < all.size(); ++i)
                items.push_back(AddServiceMenuItem(menu, static_cast<int>(i), all[i]));
        });
        SetServices(c.whileOpen);
        QAction* chosen = nullptr;
        for (QAction* a : items)
            if (a->text() == QString::fromLatin1(c.chosen)) chosen = a;
        ASSERT_NE(chosen, nullptr);
        frm->PopupMenuItemsClick(chosen);
        EXPECT_EQ(frm->isVisible(), c.selected >= 0);
        EXPECT_EQ(CurrentService.load(), c.selected >= 0 ? c.selected : 1);
        frm->Hooks.FreeServicesGrid();
    }
    LoggedIn = false;
    SetServices({});
    SetClientUi(nullptr);
}

// Ten services do not fit the column of a 600-pixel-high main window: the list shows its
// vertical bar, never a horizontal one, and the panels narrow by the bar's width; with three
// the bar goes and the panels take the whole width again.
TEST_F(LayoutTest, ServicesListShowsItsScrollBarWhenTheServicesDoNotFit) {
    Make(800, 600);
    agentserver::Server server;
    server.Set("GETDATE", "SENDDATE:\n\r14.12.2026 10:00:00\n\rEND.");
    AgentScriptURL = server.AgentScript();
    TQtClientUi ui;
    SetClientUi(&ui);
    LoggedIn = true;
    frm->BindWindows();
    TServicesFrame* frame = frm->ServicesFrame1;
    const int bar = frame->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, frame);
    struct Case {
        int services;
        bool scrolls;
    } cases[] = {{10, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.services);
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = 0; i < c.services; ++i)
            list.push_back({"id" + std::to_string(i), "S" + std::to_string(i)});
        SetServices(list);
        frm->Hooks.CreateServicesGrid();
        frm->Hooks.FramesResize();
        Settle();
        ASSERT_EQ(frm->height(), 600);
        EXPECT_EQ(frame->verticalScrollBar()->isVisible(), c.scrolls);
        EXPECT_FALSE(frame->horizontalScrollBar()->isVisible());
        ASSERT_EQ(ServicesGrid->Panels().size(), static_cast<std::size_t>(c.services));
        for (QWidget* p : ServicesGrid->Panels())
            EXPECT_EQ(p->width(), frame->width() - (c.scrolls ? bar : 0));
        if (c.scrolls) {
            // The last service is reached by scrolling.
            EXPECT_GT(10 * 51 - 1, frame->viewport()->height());
            frame->verticalScrollBar()->setValue(frame->verticalScrollBar()->maximum());
            QWidget* last = ServicesGrid->Panels().back();
            EXPECT_EQ(last->mapTo(frame->viewport(), QPoint(0, last->height())).y(),
                      frame->viewport()->height());
        }
        frm->Hooks.FreeServicesGrid();
    }
    LoggedIn = false;
    SetServices({});
    SetClientUi(nullptr);
}

} // namespace

namespace {

// Where a widget lies in an ancestor's coordinates.
QRect In(const QWidget* w, const QWidget* ancestor) {
    return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

// The support card whole at every size from the smallest up, also when the stored share of
// the support panel is small, and after the window grows: the call button, the microphone
// button and the delay bar inside the panel, covered by nothing else on it.
TEST_F(LayoutTest, SupportCardButtonsWholeAtEverySize) {
    struct Case {
        int w, h;
        std::string general;
    } cases[] = {
        {800, 600, ""},
        {812, 600, ""},
        {1200, 900, ""},
        {1920, 1200, ""},
        {800, 600, "Splitter2Pos=0.05\n"},
        {1200, 900, "Splitter2Pos=0.9\n"},
    };
    auto check = [&] {
        QWidget* panel = frm->sSpecialists;
        TSupportFrame* card = frm->SupportFrame1;
        card->DelayBar->setVisible(true); // shown in a call
        for (QWidget* part :
             {static_cast<QWidget*>(card->CallBtn), static_cast<QWidget*>(card->MicBtn),
              static_cast<QWidget*>(card->DelayBar)}) {
            SCOPED_TRACE(part->objectName().toStdString());
            QRect r = In(part, panel);
            ASSERT_FALSE(r.isEmpty());
            EXPECT_TRUE(panel->rect().contains(r))
                << r.y() << "+" << r.height() << " in " << panel->height();
            EXPECT_TRUE(In(card, panel).contains(r));
            for (QWidget* other : {static_cast<QWidget*>(frm->SpecialistFrame1),
                                   static_cast<QWidget*>(frm->AllSpecialistsFrame1)})
                EXPECT_FALSE(other->isVisible() && In(other, panel).intersects(r))
                    << other->objectName().toStdString() << " at " << In(other, panel).y();
            // What the mouse finds at the part's corners is the card's.
            for (QPoint p : {r.topLeft(), r.bottomRight(), r.center()}) {
                QWidget* at = panel->childAt(p);
                EXPECT_TRUE(at == card || card->isAncestorOf(at))
                    << (at ? at->objectName().toStdString() : "nothing");
            }
        }
        EXPECT_EQ(card->height(), kSupportCardHeight);
        EXPECT_EQ(card->width(), panel->width());
        EXPECT_EQ(card->Image1->geometry(), QRect(0, 0, card->width(), 1)); // the top line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.general);
        Make(c.w, c.h, c.general);
        check();
        frm->resize(c.w + 400, c.h + 300);
        Settle();
        check();
        frm.reset();
    }
}

// The separators and the editor follow the grid's columns: Line1 at the text column's left
// edge, Line2 just right of its right edge, the editor under the text column and the send
// button 5 pixels to its right; with the grid's scroll bar shown they leave room for it.
TEST_F(LayoutTest, LinesAndEditorFollowTheTextColumn) {
    for (QSize size : {QSize(800, 600), QSize(1200, 900)}) {
        SCOPED_TRACE(size.width());
        Make(size.width(), size.height());
        TCLStringGrid* grid = frm->DialogRE;
        QWidget* common = frm->sDialogs;
        auto textLeft = [&] {
            return grid->viewport()->mapTo(common, QPoint(grid->columnViewportPosition(1), 0)).x();
        };
        auto check = [&] {
            const int left = textLeft();
            const int right = left + grid->columnWidth(1);
            EXPECT_EQ(In(frm->Line1, common).x(), left);
            EXPECT_EQ(In(frm->Line2, common).x(), right + 1);
            for (QFrame* line : {frm->Line1, frm->Line2}) {
                EXPECT_TRUE(line->isVisible());
                EXPECT_EQ(line->width(), 1);
                EXPECT_EQ(In(line, common).top(), In(grid->viewport(), common).top());
                EXPECT_EQ(line->height(), grid->viewport()->height());
            }
            QRect editor = In(frm->EnterRE, common);
            EXPECT_EQ(editor.x(), left);
            EXPECT_EQ(editor.width(), grid->columnWidth(1) + 1);
            EXPECT_EQ(frm->EnterRE->y(), 5);
            EXPECT_EQ(frm->EnterRE->height(), frm->sBottomContent->height() - 10);
            QRect button = In(frm->MessBtn, common);
            EXPECT_EQ(button.x(), editor.x() + editor.width() + 5);
            EXPECT_EQ(button.y(), editor.y() - 1);
            EXPECT_TRUE(In(frm->sBottomContent, common).contains(button));
            // "Текст сообщения:" whole, under the names column.
            auto* label = frm->sBottomContent->findChild<QLabel*>(QStringLiteral("Label1"));
            EXPECT_EQ(label->text(), QStringLiteral("Текст сообщения:"));
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
            EXPECT_LE(In(label, common).right(), editor.left());
            return right;
        };
        const int wide = check();
        grid->SetRowCount(200);
        Settle();
        ASSERT_TRUE(grid->verticalScrollBar()->isVisible());
        EXPECT_EQ(check(), wide - grid->verticalScrollBar()->width());
        grid->SetRowCount(1);
        Settle();
        EXPECT_EQ(check(), wide);
        // A drag of the editor's splitter keeps the editor 10 pixels shorter than its part.
        Drag(frm->sSplitter3, -30);
        check();
        EXPECT_EQ(SkinSection(frm->EnterRE), QStringLiteral("EDIT"));
        frm.reset();
    }
}

} // namespace

#include "windows/U_Settings.h"

#include <QCheckBox>
#include <QGroupBox>

namespace {

// The settings window as the program shows it, in the program's skin: every text of it whole,
// and every control inside the group that holds it.
TEST(SettingsLayout, TextsShownWhole) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    const QFont font = QApplication::font();
    const QString sheet = app->styleSheet();
    ASSERT_TRUE(ApplySkin(*app));
    {
        TSettingsFrm settings;
        settings.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
        int seen = 0;
        for (QWidget* w : settings.findChildren<QWidget*>()) {
            if (!w->isVisible()) continue;
            SCOPED_TRACE(w->objectName().toStdString());
            const QRect room = w->parentWidget()->contentsRect();
            if (auto* label = qobject_cast<QLabel*>(w)) {
                if (label->text().isEmpty()) continue;
                ++seen;
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()),
                          label->contentsRect().width())
                    << label->text().toStdString();
            } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
                ++seen;
                EXPECT_LE(button->sizeHint().width(), button->width())
                    << button->text().toStdString();
            } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
                ++seen;
                EXPECT_LE(group->minimumSizeHint().width(), group->width())
                    << group->title().toStdString();
            } else {
                continue;
            }
            EXPECT_TRUE(room.contains(w->geometry()))
                << w->geometry().x() << "," << w->geometry().y() << " " << w->width() << "x"
                << w->height();
        }
        EXPECT_GE(seen, 16);
    }
    app->setStyleSheet(sheet);
    QApplication::setFont(font);
}

} // namespace
