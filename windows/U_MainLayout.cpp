/*
 * Lays out the main window by hand around its three splitters, and builds its menu bar and service
 * menu items. The constructor sets stretch factors and minimum sizes, then installs this object as
 * the event filter of the frame, the splitters and the panels. eventFilter sends each Resize or
 * Move to the matching handler. A splitter's own Resize is handled through a queued call, so the
 * work runs after the splitter has shared out its new size. The stored positions (SplitterPos,
 * Splitter2Pos, Splitter3Pos) are applied once, and each drag writes them back. BindSettings gives
 * the settings window hooks that reach the codec, SIP, RTP and STUN objects only when called, so
 * objects made later are still found.
 */
#include "U_MainLayout.h"

#include "service/Chat.h"
#include "telephony/TCP.h"
#include "windows/ImageButtons.h"
#include "windows/QtClientUi.h"
#include "windows/Skin.h"
#include "windows/UTCLStringGrid.h"
#include "windows/U_AllSpecialistsFrame.h"
#include "windows/U_Main.h"
#include "windows/U_ServicesFrame.h"
#include "windows/U_Settings.h"
#include "windows/U_SupportFrame.h"

#include <QEvent>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QTextEdit>
#include <algorithm>
#include <cmath>

// The form's splitters, panels and DialogRE must already exist: only the two service-column
// buttons are checked for null here.
TMainLayout::TMainLayout(TMainFrm& frm) : QObject(&frm), fFrm(frm) {
    // Growing or shrinking the window goes to the conversation, never to the services
    // column, the support card or the editor.
    frm.sSplitter1->setStretchFactor(0, 0);
    frm.sSplitter1->setStretchFactor(1, 1);
    frm.sSplitter2->setStretchFactor(0, 0);
    frm.sSplitter2->setStretchFactor(1, 1);
    frm.sSplitter3->setStretchFactor(0, 1);
    frm.sSplitter3->setStretchFactor(1, 0);
    // The two column minimums add up to 685 pixels (300 + 385), which fits inside the window's
    // 800-pixel minimum.
    frm.setMinimumSize(kMinMainWidth, kMinMainHeight);
    frm.sPanelServices->setMinimumWidth(kMinServicesWidth);
    frm.sPanelContent->setMinimumWidth(kMinContentWidth);
    frm.sSpecialists->setMinimumHeight(kMinSpecialistsHeight);
    frm.installEventFilter(this);
    frm.sSplitter1->installEventFilter(this);
    frm.sSplitter2->installEventFilter(this);
    frm.sSplitter3->installEventFilter(this);
    for (QWidget* b : {frm.sCityRingButton, frm.sMessButton})
        if (b) b->installEventFilter(this);
    // Stays null when the bottom panel has no child named Label1; DialogColumnsResize checks for
    // that before using it.
    fEditorLabel = frm.sBottomContent->findChild<QWidget*>(QStringLiteral("Label1"));
    // The viewport is watched apart from the grid because it narrows when a scroll bar appears,
    // even though the grid's own size does not change.
    for (QWidget* w : {frm.sSpecialists, frm.sBottomContent, static_cast<QWidget*>(frm.DialogRE),
                       frm.DialogRE->viewport()})
        w->installEventFilter(this);
    // A drag of any handle records the new position through the matching handler.
    connect(frm.sSplitter1, &QSplitter::splitterMoved, this, [this] { sSplitter1Moved(); });
    connect(frm.sSplitter2, &QSplitter::splitterMoved, this, [this] { sSplitter2Moved(); });
    connect(frm.sSplitter3, &QSplitter::splitterMoved, this, [this] { sSplitter3Moved(); });
}

// Always returns false, so every watched widget still gets its own events; the filter only adds
// layout work alongside them.
bool TMainLayout::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Enter || event->type() == QEvent::Leave) &&
        (watched == fFrm.sCityRingButton || watched == fFrm.sMessButton)) {
        // The two service-column buttons light up under the mouse; a click does nothing.
        SetSkinSection(static_cast<QWidget*>(watched), event->type() == QEvent::Enter
                                                           ? QStringLiteral("MouseonSrvBut")
                                                           : QStringLiteral("SrvButton"));
        return false;
    }
    // The separators and the editor are placed from grid->x() and grid->y(), so moving the grid
    // has to re-place them.
    if (event->type() == QEvent::Move && watched == fFrm.DialogRE) DialogColumnsResize();
    if (event->type() == QEvent::Resize) {
        if (watched == fFrm.sSpecialists) {
            sSpecsResize();
        } else if (watched == fFrm.DialogRE || watched == fFrm.DialogRE->viewport()) {
            DialogColumnsResize();
        } else if (watched == fFrm.sBottomContent) {
            sBottomContentResize();
        } else if (watched == &fFrm) {
            FormResize();
        } else if (watched == fFrm.sSplitter1 || watched == fFrm.sSplitter2) {
            // After the splitter has shared out its new size itself.
            QMetaObject::invokeMethod(
                this, [this] { ApplyStoredOnce(); }, Qt::QueuedConnection);
        } else if (watched == fFrm.sSplitter3) {
            // sDialogsResize compares against s3->sizes(), so it must read them after the splitter
            // has redistributed its panes.
            QMetaObject::invokeMethod(
                this, [this] { sDialogsResize(); }, Qt::QueuedConnection);
        }
    }
    return false;
}

// Caps the services column at half the window's width but never below 300 pixels: a 1000-pixel
// window allows 500, and a 500-pixel window still allows 300.
void TMainLayout::FormResize() {
    fFrm.sPanelServices->setMaximumWidth(std::max(kMinServicesWidth, fFrm.width() / 2));
    fFrm.FirstResize = false;
}

// The stored positions, once each, as soon as the splitter has a real size: the services
// column's width and the support card's share of the content column.
void TMainLayout::ApplyStoredOnce() {
    QSplitter* s1 = fFrm.sSplitter1;
    // Until the splitter is wider than both column minimums combined (685), the flag stays false
    // and a later resize tries again.
    if (!fServicesApplied && s1->width() > kMinServicesWidth + kMinContentWidth) {
        fServicesApplied = true;
        // setSizes shares out only the widgets' space, so the handle's width is taken off first.
        int total = s1->width() - s1->handleWidth();
        // With SplitterPos 250 and a 1000-pixel window, clamp gives 300. With SplitterPos 700, it
        // gives 500.
        int services = std::clamp(SplitterPos, kMinServicesWidth,
                                  std::max(kMinServicesWidth, fFrm.width() / 2));
        s1->setSizes({services, std::max(0, total - services)});
    }
    QSplitter* s2 = fFrm.sSplitter2;
    // Waits until the content splitter is taller than the specialists minimum of 145 pixels.
    if (!fSpecialistsApplied && s2->height() > kMinSpecialistsHeight) {
        fSpecialistsApplied = true;
        int content = s2->height();
        // Rounded to the nearest integer, ties to even (the default rounding mode).
        int specialists = static_cast<int>(std::nearbyint(content * Splitter2Pos));
        // A small stored share still leaves 145 pixels: 400 × 0.25 = 100 is raised to 145.
        specialists = std::max(specialists, kMinSpecialistsHeight);
        // The handle is taken from the remainder only, because the specialists' size was computed
        // from the full height.
        s2->setSizes({specialists, std::max(0, content - s2->handleWidth() - specialists)});
        // The conversation split is fitted again at once, since the content panes have just
        // changed size.
        sDialogsResize();
    }
}

void TMainLayout::sDialogsResize() {
    // Keeps a call that arrives while this call's setSizes is running from adjusting the split a
    // second time.
    if (fAdjusting) return;
    QSplitter* s3 = fFrm.sSplitter3;
    int d = s3->height();
    if (d <= 0) return;
    // Without a send button, nothing is reserved for it.
    int button = fFrm.MessBtn ? fFrm.MessBtn->height() : 0;
    int lo = d / 2;
    // For d = 400 and a 30-pixel button, the top pane may range from 200 to 355. When hi falls
    // below lo (d = 40 gives lo 20 and hi −5), the std::max below lets lo win.
    int hi = d - button - 15;
    QList<int> sizes = s3->sizes();
    if (sizes.size() != 2) return;
    int top = sizes[0];
    // Zero means no editor height is stored: the current top size is kept and only clamped.
    // Otherwise, Splitter3Pos 100 with a 5-pixel handle gives a top of 295.
    if (Splitter3Pos != 0) top = d - Splitter3Pos - s3->handleWidth();
    top = std::max(std::min(top, hi), lo);
    int bottom = d - s3->handleWidth() - top;
    // Skips setSizes when the clamped sizes already match the current ones.
    if (top == sizes[0] && bottom == sizes[1]) return;
    fAdjusting = true;
    // When the handle and the top pane already fill d, the bottom pane gets 0.
    s3->setSizes({top, std::max(0, bottom)});
    fAdjusting = false;
}

void TMainLayout::sSpecsResize() {
    const int w = fFrm.sSpecialists->width();
    const int h = fFrm.sSpecialists->height();
    // The card always takes the top 120 pixels. SpecialistFrame1 keeps its own height and starts 5
    // pixels below the card.
    fFrm.SupportFrame1->setGeometry(0, 0, w, kSupportCardHeight);
    fFrm.SpecialistFrame1->setGeometry(0, kSpecialistTop, w, fFrm.SpecialistFrame1->height());
    // geometry().bottom() is the frame's last row, so a 30-pixel frame at 125 ends at 154 and the
    // strip starts at 156.
    const int top = fFrm.SpecialistFrame1->geometry().bottom() + 2;
    // The strip keeps its own limits of two to three rows; what the panel cannot show of it
    // lies below the panel's edge.
    fFrm.AllSpecialistsFrame1->setGeometry(0, top, w, std::max(0, h - top - 5));
}

// Column 1 of the grid gets whatever width columns 0 and 2 leave. A 600-pixel viewport with
// columns of 150 and 80 leaves 370, which puts Line1 at left + 150 and Line2 at left + 521.
void TMainLayout::DialogColumnsResize() {
    TCLStringGrid* grid = fFrm.DialogRE;
    const QWidget* view = grid->viewport();
    // The viewport is the grid less its border and the scroll bar, when that shows.
    const int left = grid->x() + view->x();
    const int names = grid->columnWidth(0);
    const int times = grid->columnWidth(2);
    const int text = std::max(0, view->width() - names - times);
    for (QFrame* line : {fFrm.Line1, fFrm.Line2}) {
        const int x = line == fFrm.Line1 ? left + names : left + names + text + 1;
        line->setGeometry(x, grid->y() + view->y(), 1, view->height());
        // Raised so the separators are drawn over the grid.
        line->raise();
    }
    QTextEdit* editor = fFrm.EnterRE;
    // The editor spans the text column plus the separator's pixel: 371 pixels in the example
    // above.
    editor->setGeometry(left + names, 5, text + 1, editor->height());
    if (fFrm.MessBtn) fFrm.MessBtn->move(editor->x() + editor->width() + 5, editor->y() - 1);
    // The label fills the space left of the text column, less 10 pixels, and never gets a negative
    // width.
    if (fEditorLabel)
        fEditorLabel->setGeometry(0, 5, std::max(0, left + names - 10),
                                  fEditorLabel->sizeHint().height());
}

void TMainLayout::sBottomContentResize() {
    QTextEdit* editor = fFrm.EnterRE;
    // Only the height follows the bottom panel, 10 pixels shorter (a 120-pixel panel gives 110);
    // the width comes from DialogColumnsResize.
    editor->resize(editor->width(), std::max(0, fFrm.sBottomContent->height() - 10));
}

void TMainLayout::sSplitter1Moved() {
    // Stored in pixels, unlike Splitter2Pos.
    SplitterPos = fFrm.sPanelServices->width();
}

void TMainLayout::sSplitter2Moved() {
    // Stored as a fraction of the content height, so a later window size gives the same share; a
    // zero height would divide by zero and leaves the stored value unchanged.
    if (fFrm.sPanelContent->height() > 0)
        Splitter2Pos =
            static_cast<double>(fFrm.sSpecialists->height()) / fFrm.sPanelContent->height();
}

void TMainLayout::sSplitter3Moved() {
    // Stored first so sDialogsResize clamps from the dragged height. It is read again afterwards
    // because the clamp may have moved the split, and the stored value must be the height that
    // actually remains.
    Splitter3Pos = fFrm.sBottomContent->height();
    sDialogsResize();
    Splitter3Pos = fFrm.sBottomContent->height();
}

// The actions are made in this order and named N4, N5 and N6. Each connection uses frm as its
// context.
void BuildMainMenu(TMainFrm& frm) {
    QMenu* menu = frm.menuBar()->addMenu(QStringLiteral("Меню"));
    menu->setObjectName(QStringLiteral("MainMenu"));
    QAction* settings = menu->addAction(QStringLiteral("Дополнительные настройки..."));
    settings->setObjectName(QStringLiteral("N4"));
    QAction* logout = menu->addAction(QStringLiteral("Завершить сеанс"));
    logout->setObjectName(QStringLiteral("N5"));
    QAction* exit = menu->addAction(QStringLiteral("Закрыть программу"));
    exit->setObjectName(QStringLiteral("N6"));
    QObject::connect(settings, &QAction::triggered, &frm, [] {
        // Does nothing when the settings window doesn't exist or is already showing; exec blocks
        // until the window closes.
        if (SettingsFrm && !SettingsFrm->isVisible()) SettingsFrm->exec();
    });
    QObject::connect(logout, &QAction::triggered, &frm, [&frm] { frm.N3Click(); });
    QObject::connect(exit, &QAction::triggered, &frm, [&frm] { frm.N1Click(); });
}

QAction* AddServiceMenuItem(QMenu& menu, int index, const service& sv) {
    // The service name is converted from Windows-1251. The new action belongs to the menu that
    // added it.
    QAction* item = menu.addAction(FromCp1251(sv.Name));
    TServicesGrid::MarkService(item, index, sv);
    return item;
}

void TMainFrm::PopupMenuItemsClick(const QAction* item) {
    // The list may have changed while the menu was open: the item's service is looked up
    // where it stands now. A service no longer listed leaves the window as it is.
    const std::optional<int> index = TServicesGrid::ServiceIndexOf(item);
    if (!index) return;
    // The window is shown before the service's button runs, then restored from minimised, raised
    // and activated.
    show();
    if (ServicesGrid) ServicesGrid->ButOnClick(*index);
    showNormal();
    raise();
    activateWindow();
}

void TMainFrm::BindSettings() {
    // Without a settings window, no hooks are bound.
    if (!SettingsFrm) return;
    auto& h = SettingsFrm->Hooks;
    // Each hook checks PCMA when called. Without a codec, the getters return 0 and the setters do
    // nothing.
    h.DevOut = [this] { return PCMA ? PCMA->DevOut() : 0; };
    h.DevIn = [this] { return PCMA ? PCMA->DevIn() : 0; };
    h.CodecType = [this] { return PCMA ? static_cast<int>(PCMA->codecType()) : 0; };
    h.SetDevOut = [this](int d) {
        if (PCMA) PCMA->SetDevOut(d);
    };
    h.SetDevIn = [this](int d) {
        if (PCMA) PCMA->SetDevIn(d);
    };
    h.ChangeCodec = [this](std::uint8_t c) {
        if (PCMA) PCMA->ChangeCodec(c);
    };
    h.DeviceLists = [this](QStringList& outputs, QStringList& inputs) {
        // Appends to the caller's lists, and adds nothing when the codec is missing or not
        // available.
        if (!PCMA || !PCMA->isAvaliable()) return;
        for (const auto& n : PCMA->WaveOutList())
            outputs << QString::fromStdString(n);
        for (const auto& n : PCMA->WaveInList())
            inputs << QString::fromStdString(n);
    };
    h.SetLocal = [this](std::uint8_t codec) {
        // Without both SIP and RTP, the local media description is left untouched.
        if (!SIP || !RTP) return;
        // A public address that STUN has learnt stays the one announced: the far end reaches
        // us there, not at the address of this computer's own interface.
        std::uint32_t mapped = STUN ? STUN->Address() : 0;
        // Otherwise the SIP connection's own address (empty), never the first interface's.
        std::string addr = mapped ? AddressToText(mapped) : std::string();
        SIP->SetLocal(addr, RTP->Port(), codec);
    };
    h.RemoteType = [this] { return static_cast<int>(RemoteType); };
    h.SetRemoteType = [this](std::uint8_t t) { RemoteType = t; };
    // Forwards to the main window's own hook, which BindRemote binds to RemoteRefresh.
    h.RemoteTypeChanged = [this] {
        if (Hooks.RemoteTypeChanged) Hooks.RemoteTypeChanged();
    };
    // A hook bound earlier is kept. The default one looks up SettingsFrm each time it runs,
    // because that window may not exist yet.
    if (!Hooks.SetDeviceLists)
        Hooks.SetDeviceLists = [](const std::vector<std::string>& out,
                                  const std::vector<std::string>& in) {
            if (!SettingsFrm) return;
            QStringList outputs, inputs;
            for (const auto& n : out)
                outputs << QString::fromStdString(n);
            for (const auto& n : in)
                inputs << QString::fromStdString(n);
            SettingsFrm->SetDeviceLists(outputs, inputs);
        };
}
