/*
 * Runs the support card's call button as a small state machine over the global CallBtnView. An
 * idle click asks RingConform for a specialist of the selected service. It then either dials the
 * number returned, or marks the call record missed, mails the notice and tells the user. A click
 * during a call that this card shows tears the call down through the hooks, then moves to the
 * ended or idle view. Everything outside the card is reached through Hooks, and an unbound hook is
 * skipped; the microphone label and the partner mail label act as buttons through the frame's
 * event filter.
 */
#include "U_SupportFrame.h"

#include "platform/CodePage.h"
#include "service/Chat.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "service/Statistics.h"
#include "ui_U_SupportFrame.h"
#include "windows/Resources.h"
#include "windows/Skin.h"
#include "windows/U_MainGlobals.h"
#include "windows/U_Sms.h"

#include <QEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <optional>

using namespace platform::literals;

int CallingServiceIndex = 0;
int CallBtnView = 0;
bool CallTalking = false;

namespace {

// The CallType value of an incoming call, matching "0 incoming" in the CallType hook.
constexpr int kCtIN = 0;

// Turns Windows-1251 bytes, such as the service fields, into a QString by way of UTF-8.
QString FromCp(const std::string& text) {
    return QString::fromStdString(platform::Cp1251ToUtf8(text));
}

// The service at index, copied under the lock; nothing when the list no longer holds it
// (emptied by a log-out, or shorter after a new login).
std::optional<service> ServiceAt(int index) {
    // A negative index also yields nothing; the caller keeps its own copy, which later changes to
    // the list cannot touch.
    return WithServices([index](const std::vector<service>& all) -> std::optional<service> {
        if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return std::nullopt;
        return all[static_cast<std::size_t>(index)];
    });
}

} // namespace

// Lines end in a bare carriage return, with "\n\r" after the heading; the name parts are joined by
// single spaces, so surname "A", given name "B" and an empty patronymic give "A B ".
std::string NoSpecialistMailBody(const std::string& agentID, const std::string& surname,
                                 const std::string& givenName, const std::string& patronymic,
                                 const std::string& serviceName) {
    std::string body;
    body += "Уведомляем о пропущенном звонке от Пользователя."_cp;
    body += "\n\r";
    body += "Агент: "_cp;
    body += agentID;
    body += '\r';
    body += "ФИО: "_cp;
    body += surname + ' ' + givenName + ' ' + patronymic;
    body += '\r';
    body += "Сервис: "_cp;
    body += serviceName;
    body += '\r';
    body += "INSERTDATEПричина: не было свободного специалиста."_cp;
    return body;
}

TSupportFrame::TSupportFrame(QWidget* parent)
    : QFrame(parent), ui(std::make_unique<Ui::TSupportFrame>()) {
    ui->setupUi(this);
    PartnerTitleLb = ui->PartnerTitleLb;
    PartnerPhoneLb = ui->PartnerPhoneLb;
    PartnerMailLb = ui->PartnerMailLb;
    PartnerAddressLb = ui->PartnerAddressLb;
    DelayBar = ui->DelayBar;
    MicBtn = ui->MicBtn;
    Image1 = ui->Image1;
    CallTimeLb = ui->CallTimeLb;

    PartnerTitleLb->setFont(SkinFont(12, true));
    PartnerPhoneLb->setFont(SkinFont(13));
    QFont mail = SkinFont(12);
    mail.setUnderline(true);
    PartnerMailLb->setFont(mail);
    CallTimeLb->setFont(SkinFont(13, true));

    ImageList1 =
        TImageList::FromResource(resources::ImageListPrefix(resources::SupportFrameImageList1));
    ImageList7 = TImageList::FromResource(resources::ImageListPrefix(resources::MainFrmImageList7));

    // The button calls these lambdas whenever it needs them, so it follows CallBtnView and the
    // calling service without being told; picture 4 is the idle picture that view 0 also shows.
    CallBtn =
        new TExImageCallBtn([] { return CallBtnView; }, [this] { return CallIsShownHere(); }, this);
    CallBtn->setObjectName(QStringLiteral("CallBtn"));
    CallBtn->SetImages(ImageList7);
    CallBtn->move(16, 72);
    CallBtn->ShowPicture(4);
    CallBtn->OnClick = [this] { CallBtnClick(); };
    // The label lies on the button; the mouse acts on the button through it.
    CallTimeLb->setAttribute(Qt::WA_TransparentForMouseEvents);
    CallTimeLb->raise();

    MicBtn->setCursor(Qt::PointingHandCursor);
    MicBtn->setPixmap(ImageList1.Get(MicrophoneOn ? 1 : 0));
    // The frame filters both labels; eventFilter turns a left click on them into MicBtnClick or
    // the mail hook.
    MicBtn->installEventFilter(this);
    PartnerMailLb->installEventFilter(this);
}

TSupportFrame::~TSupportFrame() = default;

bool TSupportFrame::eventFilter(QObject* watched, QEvent* event) {
    // The two labels act as buttons: they take the press, so that its release comes back
    // to them.
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        (watched == MicBtn || watched == PartnerMailLb))
        return true;
    // A click counts only for a left release inside the label, so moving off the label before
    // releasing cancels it; every other event goes on to QFrame.
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* e = static_cast<QMouseEvent*>(event);
        auto* w = static_cast<QWidget*>(watched);
        if (e->button() == Qt::LeftButton && w->rect().contains(e->position().toPoint())) {
            if (watched == MicBtn) {
                MicBtnClick();
                return true;
            }
            if (watched == PartnerMailLb) {
                if (Hooks.PartnerMailLbClick) Hooks.PartnerMailLbClick();
                return true;
            }
        }
    }
    return QFrame::eventFilter(watched, event);
}

void TSupportFrame::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // The separator line at the top runs across the whole card.
    Image1->setGeometry(0, 0, width(), 1);
}

bool TSupportFrame::CallIsShownHere() const {
    // With calling index 2 and service 0 selected, only an incoming call (CallType 0) makes this
    // true; an unbound CallType hook counts as not incoming.
    if (CurrentService == CallingServiceIndex) return true;
    return Hooks.CallType && Hooks.CallType() == kCtIN;
}

bool TSupportFrame::InCall() const {
    return CallBtnView == 1 || CallBtnView == 2;
}

void TSupportFrame::SetCallBtnView(int i) {
    // A disabled button ignores every view change, so CallBtnView also keeps its old value.
    if (!CallBtn->isEnabled()) return;
    CallBtnView = i;
    switch (i) {
    // Both clear the call: -1 shows picture 0 and 0 shows the idle picture 4, and the time label
    // and CallTalking are reset.
    case -1:
    case 0:
        CallBtn->ShowPicture(i == 0 ? 4 : 0);
        CallTimeLb->setVisible(false);
        CallTalking = false;
        break;
    // Dialling: a call not shown here keeps picture 0 and no label, but both frames still go to
    // view 1.
    case 1: {
        const bool here = CallIsShownHere();
        CallBtn->ShowPicture(here ? 1 : 0);
        if (here) CallTimeLb->setText(QStringLiteral("Соединяю"));
        CallTimeLb->setVisible(here);
        if (Hooks.SetFrameViewBoth) Hooks.SetFrameViewBoth(1);
        break;
    }
    // Talking sets CallTalking, which HangUp reads to choose the ended view over idle; the quality
    // bar appears only in this view.
    case 2: {
        const bool here = CallIsShownHere();
        CallBtn->ShowPicture(here ? 1 : 0);
        CallTimeLb->setVisible(here);
        DelayBar->setVisible(here);
        CallTalking = true;
        break;
    }
    // Views 3 and 4 only pass the view on to both frames; view 4 is not passed while the main
    // window is being destroyed.
    case 3:
        if (Hooks.SetFrameViewBoth) Hooks.SetFrameViewBoth(3);
        break;
    case 4:
        if (!MainDestroying && Hooks.SetFrameViewBoth) Hooks.SetFrameViewBoth(4);
        break;
    default:
        break;
    }
}

void TSupportFrame::CallBtnClick() {
    if (CallBtnView == 0) {
        // An incoming call rings or another is still ending while the button shows idle: a
        // second call would stand beside it.
        if (Hooks.CallExists && Hooks.CallExists()) return;
        // While the registration is renewed no call can be placed: a specialist assigned now
        // would wait for a call that never comes, and the button would stay dialling.
        if (Hooks.CanDial && !Hooks.CanDial()) return;
        // The index is read once, so a change of selection during the steps below cannot split the
        // call across two services; if ServiceAt finds nothing, the click ends and the view stays
        // idle.
        const int index = CurrentService;
        const std::optional<service> svc = ServiceAt(index);
        if (!svc) return;
        // Set before SetCallBtnView(1), because CallIsShownHere compares the selected service with
        // it to pick the dialling picture.
        CallingServiceIndex = index;
        SetCallBtnView(1);
        const std::string connection = ConnectionID.get();
        // A positive number means a specialist took the call; zero or less leads to NoSpecialist.
        // The name and mail are stored before the branch because NoSpecialist reads them for the
        // notice.
        const std::int32_t number = RingConform(svc->code, connection, index);
        CallingServiceName.set(svc->Name);
        CallingServiceMail.set(GetPartnerMail(svc->code, connection));
        // The record is started for both outcomes, so that NoSpecialist can mark it and write it.
        TCallStatistic* record = Hooks.CallStatistic ? Hooks.CallStatistic() : nullptr;
        if (record) record->start(std::to_string(number), 1, svc->Name);
        if (number > 0) {
            SetCallingService(svc->Name);
            // RINGCONFORM has just stored the specialist of the service it answered for.
            if (Hooks.ShowActiveSpecialist) {
                // Read again rather than taken from svc, which was copied before RingConform
                // stored the specialist.
                const std::optional<service> now = ServiceAt(index);
                Hooks.ShowActiveSpecialist(FromCp(now ? now->ActiveSpecialist : std::string()));
            }
            ApplyMicrophone();
            if (Hooks.Dial) Hooks.Dial(QString::number(number));
        } else {
            NoSpecialist();
        }
        return;
    }
    // Outside idle, a click hangs up only a dialling or talking call that this card shows; views
    // -1, 3 and 4 ignore it.
    if (InCall() && CallIsShownHere()) HangUp();
}

void TSupportFrame::NoSpecialist() {
    // Result 1 marks the record as missed before it is written; with no record bound, nothing is
    // logged.
    if (TCallStatistic* record = Hooks.CallStatistic ? Hooks.CallStatistic() : nullptr) {
        record->fCallResult = 1;
        record->write();
    }
    const TUserProfile user = UserProfile.get();
    // Addressed to the mail and service name that CallBtnClick stored, so this relies on having
    // been reached from that click.
    SendEmail(CallingServiceMail.get(), std::string("Уведомление о пропущенном звонке."_cp),
              NoSpecialistMailBody(AgentID.get(), user.Surname, user.GivenName, user.Patronymic,
                                   CallingServiceName.get()));
    if (SmsFrm)
        SmsFrm->ShowOk(QStringLiteral("К сожалению, Ваш вызов не может\r"
                                      "быть принят в настоящий момент.\r"
                                      "Мы уже знаем что Вы пытались позвонить\r"
                                      "и свяжемся с Вами\r"
                                      "в самое ближайшее время."));
    if (Hooks.SetFrameViewBoth) Hooks.SetFrameViewBoth(0);
}

void TSupportFrame::HangUp() {
    // The call's signalling ends first, then the report, then the sound; each step runs only when
    // its hook is bound.
    if (Hooks.Cancel) Hooks.Cancel();
    if (Hooks.Leave) Hooks.Leave();
    if (Hooks.Close) Hooks.Close();
    if (Hooks.Registered && !Hooks.Registered()) {
        // The hang-up could not be sent and the connection went with it: offline is what
        // holds now, not a call that ended normally.
        if (Hooks.SetFrameViewBoth) Hooks.SetFrameViewBoth(-2);
        return;
    }
    // Putting the client back to its registered step lets its step handler run; a call that
    // reached talking then shows the ended view, while one still dialling goes straight back to
    // view 0.
    if (Hooks.SetStepRegistered) Hooks.SetStepRegistered();
    if (CallTalking)
        SetCallBtnView(4);
    else if (Hooks.SetFrameViewBoth)
        Hooks.SetFrameViewBoth(0);
}

void TSupportFrame::MicBtnClick() {
    // The switch is global, so it carries over to the next call, which applies it again.
    MicrophoneOn = !MicrophoneOn;
    ApplyMicrophone();
}

void TSupportFrame::ApplyMicrophone() {
    MicBtn->setPixmap(ImageList1.Get(MicrophoneOn ? 1 : 0));
    // The codec takes the inverse: SetNoMicro(true) when the microphone is off.
    if (Hooks.SetNoMicro) Hooks.SetNoMicro(!MicrophoneOn);
}
