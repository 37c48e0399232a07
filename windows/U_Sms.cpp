#include "windows/U_Sms.h"

#include "platform/MainThread.h"
#include "ui_U_Sms.h"
#include "windows/Resources.h"
#include "windows/SoundChannel.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

QPoint DragStartWindow;
QPoint DragStartCursor;
TSmsFrm* SmsFrm = nullptr;

// One request for the box. Workers wait on it from their own thread, so its state is guarded.
struct TSmsFrm::Item {
    QString text;
    std::mutex lock;
    std::condition_variable_any changed;
    bool shown = false;
    bool done = false;
    bool withdrawn = false;
};

namespace {
QFont PixelFont(const QString& family, int px, bool bold) {
    QFont f(family);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}
} // namespace

TSmsFrm::TSmsFrm(QWidget* parent) : QWidget(parent), ui(new Ui::TSmsFrm) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(QStringLiteral("Сообщение"));
    setFont(PixelFont(QStringLiteral("Verdana"), 11, false));
    ui->smsLabel->setFont(PixelFont(QStringLiteral("Verdana"), 13, true));
    ui->sPanel1Caption->setFont(font());
    ui->sPanel1Caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui->sPanel1Caption->lower();

    // Pictures are optional: a missing one leaves its place empty, the box works the same.
    QPixmap icon(resources::PicturePath(resources::SmsFrmImage1));
    if (!icon.isNull()) ui->Image1->setPixmap(icon);
    if (QPixmap(resources::PicturePath(resources::SmsFrmOkBtn)).isNull()) {
        ui->OkBtn->setText(QStringLiteral("OK"));
    } else {
        // The flat picture button: its normal, hover and pressed pictures.
        ui->OkBtn->setStyleSheet(
            QStringLiteral("QPushButton { border: none; border-image: url(%1); }"
                           "QPushButton:hover { border-image: url(%2); }"
                           "QPushButton:pressed { border-image: url(%3); }")
                .arg(resources::PicturePath(resources::SmsFrmOkBtn),
                     resources::PicturePath(resources::SmsFrmOkBtnHover),
                     resources::PicturePath(resources::SmsFrmOkBtnPressed)));
    }

    connect(ui->OkBtn, &QPushButton::clicked, this, &TSmsFrm::CloseBox);
    connect(ui->sSpeedButton1, &QToolButton::clicked, this, &TSmsFrm::CloseBox);
    ui->sPanel1->installEventFilter(this);
    ui->smsLabel->installEventFilter(this);
}

TSmsFrm::~TSmsFrm() {
    Shutdown();
    if (SmsFrm == this) SmsFrm = nullptr;
    delete ui;
}

QString TSmsFrm::Text() const {
    return fCurrent ? fCurrent->text : QString();
}

// The text as the box lays it out: CR, LF and CR LF each end a line. The program's texts
// break their lines with CR, which a label does not break at.
static QString BoxLines(const QString& text) {
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QChar(u'\r'), QChar(u'\n'));
    return out;
}

std::size_t TSmsFrm::Waiting() const {
    return fQueue.size();
}

void TSmsFrm::ShowOk(const QString& s, std::stop_token stop) {
    auto item = std::make_shared<Item>();
    item->text = s;
    if (QThread::currentThread() == thread()) {
        if (stop.stop_requested()) return;
        Enqueue(item);
        WaitOnGuiThread(item);
        return;
    }
    // Only the queueing is handed over: the worker then waits on its own thread, so the GUI
    // thread never stacks one modal loop per waiting worker and each worker goes on as soon
    // as its own box closes.
    if (!platform::GetMainThread().send([this, item] { Enqueue(item); }, stop)) return;
    std::stop_callback wake(stop, [&] {
        std::lock_guard l(item->lock);
        item->changed.notify_all();
    });
    std::unique_lock l(item->lock);
    while (!item->done) {
        if (!item->shown && stop.stop_requested()) {
            item->withdrawn = true;
            return;
        }
        item->changed.wait_for(l, std::chrono::milliseconds(50));
    }
}

void TSmsFrm::Enqueue(const std::shared_ptr<Item>& item) {
    if (fShutDown) {
        std::lock_guard l(item->lock);
        item->done = true;
        item->changed.notify_all();
        return;
    }
    fQueue.push_back(item);
    ShowNext();
}

void TSmsFrm::WaitOnGuiThread(const std::shared_ptr<Item>& item) {
    // A caller on the GUI thread (also one inside another box's loop) waits in a loop of its
    // own; the window is driven by its events, not by this loop, so the boxes show in order
    // however the callers nest.
    while (true) {
        {
            std::lock_guard l(item->lock);
            if (item->done) return;
        }
        QEventLoop loop;
        bool woken = false;
        connect(this, &TSmsFrm::Closed, &loop, [&] {
            woken = true;
            loop.quit();
        });
        loop.exec();
        // Only the application's exit ends the loop without our wake-up: the program ends.
        if (!woken) {
            Shutdown();
            return;
        }
    }
}

void TSmsFrm::ShowNext() {
    if (fCurrent || fShutDown) return;
    while (!fQueue.empty()) {
        auto item = fQueue.front();
        fQueue.pop_front();
        std::lock_guard l(item->lock);
        if (item->withdrawn) continue;
        item->shown = true;
        fCurrent = item;
        break;
    }
    if (!fCurrent) return;
    // A new sound stops the one playing, so an open ring or ringback ends here.
    SoundChannel().Play(QStringLiteral("SENDMESSAGE"), false);
    ui->Image1->setVisible(true);
    ui->smsLabel->setText(QStringLiteral("Сообщение"));
    ui->smsLabel->move(31, ui->smsLabel->y());
    ui->smsLabel->setVisible(true);
    ui->sSpeedButton1->setVisible(true);
    ui->OkBtn->setVisible(true);
    ui->OkBtn->move(ui->OkBtn->x(), 168);
    ui->sPanel1Caption->setText(BoxLines(fCurrent->text));
    if (!fPlaced) {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen) {
            QRect r = screen->geometry();
            move(r.x() + (r.width() - width()) / 2, r.y() + (r.height() - height()) / 2);
        }
        fPlaced = true;
    }
    show();
    raise();
    activateWindow();
}

void TSmsFrm::CloseBox() {
    SmsDragActive = false;
    hide();
    if (fCurrent) {
        auto item = std::move(fCurrent);
        fCurrent.reset();
        std::lock_guard l(item->lock);
        item->done = true;
        item->changed.notify_all();
    }
    ui->sPanel1Caption->clear();
    emit Closed();
    ShowNext();
}

void TSmsFrm::Shutdown() {
    if (fShutDown) return;
    fShutDown = true;
    hide();
    auto release = [](const std::shared_ptr<Item>& item) {
        std::lock_guard l(item->lock);
        item->done = true;
        item->changed.notify_all();
    };
    if (fCurrent) release(fCurrent);
    fCurrent.reset();
    for (auto& item : fQueue)
        release(item);
    fQueue.clear();
    emit Closed();
}

void TSmsFrm::closeEvent(QCloseEvent* event) {
    // A close from the window manager is a close of the box, like the two buttons.
    event->ignore();
    if (fCurrent) CloseBox();
}

bool TSmsFrm::eventFilter(QObject* watched, QEvent* event) {
    if (watched != ui->sPanel1 && watched != ui->smsLabel) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && e->position().y() < 20) {
            SmsDragActive = true;
            DragStartWindow = pos();
            DragStartCursor = e->globalPosition().toPoint();
        }
        return false;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        // The box is not kept inside the screen, unlike the other borderless windows.
        if (SmsDragActive) move(DragStartWindow + e->globalPosition().toPoint() - DragStartCursor);
        return false;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) SmsDragActive = false;
        return false;
    default:
        return false;
    }
}
