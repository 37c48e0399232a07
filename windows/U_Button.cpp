#include "U_Button.h"

#include "ImageButtons.h"
#include "Skin.h"
#include "U_MainGlobals.h"
#include "U_Sms.h"
#include "service/Chat.h"
#include "windows/QtClientUi.h"

#include <QApplication>
#include <QPointer>
#include <QWindow>

#include <QFontMetrics>
#include <QFrame>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <algorithm>

TButtonFrm* ButtonFrm = nullptr;

namespace {

constexpr int kWidth = 270;
constexpr int kHeight = 155;
// A press this close to the top of the window or of its title starts a drag.
constexpr int kDragStrip = 20;

} // namespace

QPoint DragButtonPosition(const TBounds& window, QPoint startWindow, QPoint startCursor,
                          QPoint cursor, const std::vector<TMonitor>& monitors) {
    int top = startWindow.y() + cursor.y() - startCursor.y();
    int left = startWindow.x() + cursor.x() - startCursor.x();
    const TMonitor* monitor = NearestMonitor(monitors, window);
    if (!monitor) return {left, top};
    const TBounds& wa = monitor->WorkArea;
    if (top + window.Height > wa.Bottom())
        top = wa.Bottom() - window.Height;
    else if (top < wa.Top)
        top = wa.Top;
    const TBounds desk = VirtualDesktop(monitors);
    if (left + window.Width > desk.Right())
        left = desk.Right() - window.Width;
    else if (left < desk.Left)
        left = desk.Left;
    return {left, top};
}

TButtonFrm::TButtonFrm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    PartnerPresence = 0;

    resize(kWidth, kHeight);
    setMinimumSize(262, 147);
    setMaximumSize(278, 185);
    const std::vector<TMonitor> monitors = ScreenMonitors();
    const TBounds place =
        SettingsIni ? LoadButtonPlacement(*SettingsIni, kWidth, kHeight, monitors).Bounds
                    : PlaceFromButton(std::nullopt, std::nullopt, kWidth, kHeight, monitors);
    move(place.Left, place.Top);

    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(163, 186, 204));
    setPalette(pal);

    ChangeCallButtonTimer = new TTimer(this);
    ChangeCallButtonTimer->SetEnabled(false);
    ChangeCallButtonTimer->SetInterval(1000);
    ChangeCallButtonTimer->SetOnTimer([this] { ChangeCallButtonTimerTimer(); });

    sPanel1 = new QFrame(this);
    sPanel1->setGeometry(rect());
    SetSkinSection(sPanel1, QStringLiteral("smsform"));

    TitleLb = new QLabel(this);
    TitleLb->setObjectName(QStringLiteral("TitleLb"));
    TitleLb->setTextFormat(Qt::PlainText);
    TitleLb->setFont(SkinFontPt(10));
    QPalette titlePal = TitleLb->palette();
    titlePal.setColor(QPalette::WindowText, QColor(56, 84, 97));
    TitleLb->setPalette(titlePal);
    TitleLb->setGeometry(10, 7, 224, QFontMetrics(TitleLb->font()).height());
    TitleLb->installEventFilter(this);

    SpeedButton3 = new QToolButton(this);
    SpeedButton3->setGeometry(225, 7, 18, 18);
    SetSkinSection(SpeedButton3, QStringLiteral("settingsbutton"));
    connect(SpeedButton3, &QToolButton::clicked, this, [this] { SpeedButton3Click(); });
    SpeedButton4 = new QToolButton(this);
    SpeedButton4->setGeometry(243, 6, 18, 18);
    SetSkinSection(SpeedButton4, QStringLiteral("speedbutton"));
    connect(SpeedButton4, &QToolButton::clicked, this, [this] { SpeedButton4Click(); });

    CallFrame1 = new TCallFrame(this);
    CallFrame1->setGeometry(9, 28, 252, 117);

    TCallFrame* frame = CallFrame1;
    auto* button = new TExImage([frame] { return frame->CallState; }, CallFrame1);
    button->setProperty("Tag", 0);
    button->SetAutoSize(false);
    button->setGeometry(81, 4, 90, 90);
    button->SetImages(CallFrame1->ImageList3);
    button->OnClick = [frame] { frame->CallStateBtnClick(); };
    button->OnMouseDown = [frame](Qt::MouseButton b, QPoint) { frame->CallStateBtnMouseDown(b); };
    button->OnMouseUp = [frame](Qt::MouseButton b, QPoint) { frame->CallStateBtnMouseUp(b); };
    CallStateBtn = button;

    TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

    CallFrame1->ActionType = true;
    CallFrame1->SetFrameView(-1);
}

TButtonFrm::~TButtonFrm() {
    if (SettingsIni) {
        SettingsIni->WriteInteger("button", "top", y());
        SettingsIni->WriteInteger("button", "left", x());
    }
    // The button goes with the frame: nobody may paint it afterwards.
    if (CallStateBtn && CallStateBtn->parent() == CallFrame1) CallStateBtn = nullptr;
}

void TButtonFrm::SpeedButton3Click() {
    if (Hooks.SettingsPopUp)
        Hooks.SettingsPopUp(SpeedButton3->mapToGlobal(QPoint(0, SpeedButton3->height())));
}

void TButtonFrm::SpeedButton4Click() {
    if (TrayAvailable && !TrayAvailable()) {
        showMinimized();
        return;
    }
    if (Hooks.TrayClick) Hooks.TrayClick();
    hide();
    if (Hooks.RestoreFromtray) Hooks.RestoreFromtray();
}

void TButtonFrm::ReadVisibleRows() {
    // Rows of a hidden or minimised window are in nobody's view, whatever the grid counts.
    if (!Hooks.DialogREInView || !Hooks.DialogREInView()) return;
    const int top = Hooks.DialogRETopRow ? Hooks.DialogRETopRow() : 0;
    const int shown = Hooks.DialogREVisibleRowCount ? Hooks.DialogREVisibleRowCount() : 0;
    const std::string agent = AgentID.get();
    const int current = CurrentService.load();
    WithServices([&](std::vector<service>& services) {
        if (current < 0 || current >= static_cast<int>(services.size())) return;
        service& s = services[static_cast<std::size_t>(current)];
        if (s.mess.empty()) return;
        const int last = std::min(top + shown - 1, static_cast<int>(s.mess.size()) - 1);
        for (int i = last; i >= 0; --i) {
            TMess& m = s.mess[static_cast<std::size_t>(i)];
            if (m.UnRead)
                m.UnRead = false;
            else if (m.Name != agent)
                break;
        }
        if (!s.mess.back().UnRead) s.UnSeenMess = false;
    });
}

void TButtonFrm::UnseenMessages(QWidget* mainWindow) {
    CallFrame1->ActionType = false;
    ChangeCallButtonTimer->SetEnabled(true);
    if (mainWindow) QApplication::alert(mainWindow);
}

void StopAttention(QWidget* mainWindow) {
    QWindow* window = mainWindow ? mainWindow->windowHandle() : nullptr;
    if (!window) return;
    // A window's alert ends by itself only when the window is activated; QWindow's own slot
    // that ends it early is the one way to stop it when the messages were read otherwise.
    QMetaObject::invokeMethod(window, "_q_clearAlert", Qt::DirectConnection);
}

void BindMainWindowAttention(TButtonFrm& button, QWidget* mainWindow) {
    QPointer<QWidget> main(mainWindow);
    button.Hooks.DialogREInView = [main] {
        return main && main->isVisible() && !main->isMinimized();
    };
    button.Hooks.FlashStop = [main] { StopAttention(main.data()); };
}

void BindUnseenMessages(TQtClientUi& ui, QWidget* mainWindow) {
    QPointer<QWidget> main(mainWindow);
    ui.OnUnseenMessages = [main] {
        if (ButtonFrm) ButtonFrm->UnseenMessages(main.data());
    };
}

void TButtonFrm::ChangeCallButtonTimerTimer() {
    ReadVisibleRows();
    const int current = CurrentService.load();
    std::vector<int> unseen;
    WithServices([&](const std::vector<service>& services) {
        const int n = std::min(static_cast<int>(services.size()), ServicesCount.load());
        for (int i = 0; i < n; ++i)
            if (services[static_cast<std::size_t>(i)].UnSeenMess) unseen.push_back(i);
    });
    CallFrame1->ActionType = unseen.empty();

    const int view = CallFrame1->CallState;
    auto setIcon = [this, view](bool waiting) {
        const int index = TrayIconIndex(view, PartnerPresence, waiting);
        if (CallFrame1->Hooks.Ic) CallFrame1->Hooks.Ic(3, QIcon(CallFrame1->ImageList2.Get(index)));
    };
    auto showPicture = [](int index) {
        if (CallStateBtn) CallStateBtn->ShowPicture(index);
    };
    auto chatIcons = [&](bool action) {
        if (!Hooks.ShowIcon) return;
        for (int i : unseen)
            if (i != current) Hooks.ShowIcon(i, action);
    };

    if (unseen.empty()) {
        showPicture(4);
        setIcon(false);
        if (Hooks.FlashStop) Hooks.FlashStop();
        ChangeCallButtonTimer->SetEnabled(false);
        return;
    }
    CallFrame1->shine = !CallFrame1->shine;
    if (CallFrame1->shine) {
        showPicture(7);
        setIcon(true);
        chatIcons(true);
    } else {
        showPicture(4);
        setIcon(false);
        chatIcons(false);
    }
}

void TButtonFrm::FormMouseDown(Qt::MouseButton button, int y, QPoint globalPos) {
    if (button != Qt::LeftButton || y >= kDragStrip) return;
    DragActive = true;
    DragStartWindow = pos();
    DragStartCursor = globalPos;
}

void TButtonFrm::FormMouseMove(QPoint globalPos) {
    if (!DragActive) return;
    const QRect g = frameGeometry();
    move(DragButtonPosition({g.left(), g.top(), g.width(), g.height()}, DragStartWindow,
                            DragStartCursor, globalPos, ScreenMonitors()));
}

void TButtonFrm::FormMouseUp(Qt::MouseButton button) {
    if (button == Qt::LeftButton) DragActive = false;
}

void TButtonFrm::mousePressEvent(QMouseEvent* event) {
    FormMouseDown(event->button(), event->position().toPoint().y(),
                  event->globalPosition().toPoint());
}

void TButtonFrm::mouseMoveEvent(QMouseEvent* event) {
    FormMouseMove(event->globalPosition().toPoint());
}

void TButtonFrm::mouseReleaseEvent(QMouseEvent* event) {
    FormMouseUp(event->button());
}

void TButtonFrm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (sPanel1) sPanel1->setGeometry(rect());
}

bool TButtonFrm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == TitleLb) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            FormMouseDown(e->button(), e->position().toPoint().y(), e->globalPosition().toPoint());
            return true;
        }
        case QEvent::MouseMove:
            FormMouseMove(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
            return true;
        case QEvent::MouseButtonRelease:
            FormMouseUp(static_cast<QMouseEvent*>(event)->button());
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}
