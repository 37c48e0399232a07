#include "U_LMConnectFrm.h"

#include "Skin.h"
#include "support/LightManager.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <system_error>

TLMConnectionFrm* LMConnectionFrm = nullptr;

namespace {

QLabel* Centred(QWidget* parent, const char* name, int top, const QString& text = {}) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont f(QStringLiteral("Verdana"));
    f.setPointSize(8);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: black;"));
    l->setGeometry(0, top, 329, 18);
    return l;
}

} // namespace

TLMConnectionFrm::TLMConnectionFrm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("LMConnectionFrm"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowOpacity(210.0 / 255.0);
    setFixedSize(329, 115);
    setStyleSheet(QStringLiteral("TLMConnectionFrm { border: 1px solid #808080; }"));
    sLabel1 =
        Centred(this, "sLabel1", 12, QStringLiteral("К Вашему компьютеру удаленно подключен(а)"));
    FIOLb = Centred(this, "FIOLb", 36);
    OrganizationLB = Centred(this, "OrganizationLB", 58);
    sButton1 = new QPushButton(QStringLiteral("Отключить"), this);
    sButton1->setObjectName(QStringLiteral("sButton1"));
    sButton1->setGeometry(113, 84, 104, 25);
    SetSkinSection(sButton1, QStringLiteral("BUTTON"));
    connect(sButton1, &QPushButton::clicked, this, [this] { sButton1Click(); });
}

TLMConnectionFrm::~TLMConnectionFrm() {
    // The thread never waits for the GUI thread: joining it here cannot hang. Its answer,
    // still queued, goes with this object.
    if (fDisconnect.joinable()) fDisconnect.join();
}

void TLMConnectionFrm::sButton1Click() {
    if (fBusy) return;
    if (fDisconnect.joinable()) fDisconnect.join(); // has answered already
    fBusy = true;
    const unsigned showing = fShowing;
    try {
        fDisconnect = std::thread([this, showing] {
            std::string error;
            const bool taken = NotifyDisconnect(error);
            QMetaObject::invokeMethod(
                this,
                [this, taken, showing] {
                    fBusy = false;
                    if (taken && showing == fShowing) close();
                },
                Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        fBusy = false; // no thread to ask with: the window stays, as on any failure
    }
}

void TLMConnectionFrm::showEvent(QShowEvent* event) {
    // The window system showing it again (another desktop) is the same showing.
    if (!event->spontaneous()) ++fShowing;
    // Bottom right of the work area, never moved by the user: the window has no frame to
    // drag and no move command.
    if (QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        move(area.right() + 1 - width(), area.bottom() + 1 - height());
    }
    QWidget::showEvent(event);
}

void TLMConnectionFrm::closeEvent(QCloseEvent* event) {
    FIOLb->clear();
    OrganizationLB->clear();
    QWidget::closeEvent(event);
}
