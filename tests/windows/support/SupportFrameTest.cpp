// The support card: the call button's views, the call road and the no-specialist road as the
// stand-in agent server sees them, hanging up, the microphone across calls and the device
// change during a call.
#include "SupportTest.h"

#include "service/Statistics.h"
#include "telephony/Codecs.h"
#include "tests/service/protocol/ProtocolTest.h"
#include "tests/windows/house/HouseSupport.h"
#include "windows/U_MainGlobals.h"
#include "windows/U_SupportFrame.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <optional>

using namespace support;

namespace {

const std::string N = "\\n\\r", T = "\\t", E = "\\n\\rEND.";

service Service(const std::string& code, const std::string& name, const std::string& id) {
    service s;
    s.code = code;
    s.Name = name;
    s.IDSrvc = id;
    return s;
}

class SupportCard : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        clock.local = platform::EncodeDateTime({2026, 6, 1, 9, 7, 3});
        clock.ticks = 1000;
        platform::SetClock(&clock);
        record.emplace(&http, "123456");
        {
            std::lock_guard lock(ServicesLock);
            Services = {Service("SRV-A", Cp("Бухгалтерия"), "11"),
                        Service("SRV-B", Cp("Право & налоги"), "22")};
            ServicesCount = 2;
        }
        CurrentService = 0;
        CallingServiceIndex = 0;
        CallBtnView = 0;
        CallTalking = false;
        MicrophoneOn = true;
        MainDestroying = false;
        UserProfile.set(TUserProfile{Cp("Петров"), Cp("Пётр"), Cp("Петрович"), {}, {}, {}, {}, {}});
        CallingServiceName.set("");
        CallingServiceMail.set("");
        SmsFrm = &sms;

        auto note = [this](std::string what) { calls.push_back(std::move(what)); };
        auto& h = frame.Hooks;
        h.SetFrameViewBoth = [note](int v) { note("frames " + std::to_string(v)); };
        h.Dial = [note](const QString& n) { note("Dial " + n.toStdString()); };
        h.CallStatistic = [this] { return &*record; };
        h.Cancel = [note] { note("Cancel"); };
        h.Leave = [note] { note("Leave"); };
        h.Close = [note] { note("Close"); };
        h.Registered = [this] { return registered; };
        h.SetStepRegistered = [note] { note("csREGISTERED"); };
        h.CallType = [this] { return callType; };
        h.SetNoMicro = [note](bool m) { note(m ? "NoMicro 1" : "NoMicro 0"); };
        h.ShowActiveSpecialist = [note](const QString& s) {
            note("Specialist " + s.toStdString());
        };
    }
    void TearDown() override {
        SmsFrm = nullptr;
        {
            std::lock_guard lock(ServicesLock);
            Services.clear();
            ServicesCount = 0;
        }
        ProtocolTest::TearDown();
    }

    void Click() { QTest::mouseClick(frame.CallBtn, Qt::LeftButton); }

    std::vector<std::string> Calls() {
        auto c = calls;
        calls.clear();
        return c;
    }

    std::vector<std::string> Keywords() {
        std::vector<std::string> k;
        for (auto& r : server.Requests())
            k.push_back(r.keyword);
        return k;
    }

    house::TestSounds sounds;
    platform::FakeClock clock;
    TSmsFrm sms;
    TSupportFrame frame;
    TCurlHttpClient http;
    // Made once the clock is set: the record takes its time base then.
    std::optional<TCallStatistic> record;
    std::vector<std::string> calls;
    bool registered = true;
    int callType = 1; // outgoing
};

// The views as the user sees them after the talking view, for the calling service, another
// selected service and an incoming call while another service is selected.
TEST_F(SupportCard, CallButtonViews) {
    enum Selected { Calling, Other, OtherIncoming };
    struct Row {
        const char* name;
        Selected selected;
        int view;
        bool destroying;
        int picture;
        bool label;
        QString labelText; // checked when the label shows
        bool delayBar;
        bool talking;
        std::vector<std::string> hooks;
    };
    const QString kept = QStringLiteral("00:07");
    const std::vector<Row> table = {
        {"-1, calling service", Calling, -1, false, 0, false, {}, true, false, {}},
        {"-1, other service", Other, -1, false, 0, false, {}, false, false, {}},
        {"0, calling service", Calling, 0, false, 4, false, {}, true, false, {}},
        {"0, other service", Other, 0, false, 4, false, {}, false, false, {}},
        {"1, calling service", Calling, 1, false, 1, true, "Соединяю", true, true, {"frames 1"}},
        {"1, other service", Other, 1, false, 0, false, {}, false, true, {"frames 1"}},
        {"2, calling service", Calling, 2, false, 1, true, kept, true, true, {}},
        {"2, other service", Other, 2, false, 0, false, {}, false, true, {}},
        {"2, incoming call, other service", OtherIncoming, 2, false, 1, true, kept, true, true, {}},
        {"3, calling service", Calling, 3, false, 1, true, kept, true, true, {"frames 3"}},
        {"3, other service", Other, 3, false, 0, false, {}, false, true, {"frames 3"}},
        {"4, calling service", Calling, 4, false, 1, true, kept, true, true, {"frames 4"}},
        {"4, other service", Other, 4, false, 0, false, {}, false, true, {"frames 4"}},
        {"4 while the main window goes", Calling, 4, true, 1, true, kept, true, true, {}},
        {"another value", Calling, 7, false, 1, true, kept, true, true, {}},
    };
    frame.show();
    for (auto& r : table) {
        SCOPED_TRACE(r.name);
        CallingServiceIndex = 1;
        CurrentService = r.selected == Calling ? 1 : 0;
        callType = r.selected == OtherIncoming ? 0 : 1;
        MainDestroying = false;
        // The talking view first, as a call leaves it; the call frame writes the talk time.
        frame.SetCallBtnView(2);
        frame.CallTimeLb->setText(kept);
        Calls();
        MainDestroying = r.destroying;
        frame.SetCallBtnView(r.view);
        EXPECT_EQ(CallBtnView, r.view);
        EXPECT_EQ(frame.CallBtn->Picture(), r.picture);
        EXPECT_EQ(frame.CallTimeLb->isVisible(), r.label);
        if (r.label) {
            EXPECT_EQ(frame.CallTimeLb->text(), r.labelText);
        }
        EXPECT_EQ(frame.DelayBar->isVisible(), r.delayBar);
        EXPECT_EQ(CallTalking, r.talking);
        EXPECT_EQ(Calls(), r.hooks);
    }
    MainDestroying = false;
}

TEST_F(SupportCard, ADisabledButtonIgnoresEveryView) {
    frame.SetCallBtnView(2);
    frame.CallBtn->setEnabled(false);
    Calls();
    for (int v : {-1, 0, 1, 3, 4}) {
        frame.SetCallBtnView(v);
        EXPECT_EQ(CallBtnView, 2) << v;
        EXPECT_EQ(frame.CallBtn->Picture(), 1) << v;
        EXPECT_TRUE(CallTalking) << v;
    }
    EXPECT_TRUE(Calls().empty());
}

// The whole road of a click: the requests in order with their exact texts, the record started
// and not yet sent, and the number dialled.
TEST_F(SupportCard, CallRoad) {
    struct Row {
        const char* name;
        int selected;
        std::string code, name1251;
    } table[] = {
        {"first service", 0, "SRV-A", Cp("Бухгалтерия")},
        {"second service", 1, "SRV-B", Cp("Право & налоги")},
    };
    server.Set("RINGCONFORM",
               "SIPNUMBER:\n\r654321" + Cp("Иванова") + "\t" + Cp("Анна") + "\n\rEND.");
    server.Set("GETPARTNERMAIL", "partner@example.invalid");
    server.Set("SETCALLINGSERVICE", "");
    for (auto& r : table) {
        SCOPED_TRACE(r.name);
        server.ClearRequests();
        CallBtnView = 0;
        CurrentService = r.selected;
        Click();
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].text,
                  "RINGCONFORM:" + N + "CONNECTIONID:conn-1" + T + "SERVICECODE:" + r.code + E);
        EXPECT_EQ(requests[1].text,
                  "GETPARTNERMAIL:" + N + "CONNECTIONID:conn-1" + T + "SERVICECODE:" + r.code + E);
        EXPECT_EQ(requests[2].text, "SETCALLINGSERVICE:" + N + "123456" + T + r.name1251 + E);
        EXPECT_EQ(Calls(), (std::vector<std::string>{"frames 1", "Specialist Иванова Анна",
                                                     "NoMicro 0", "Dial 654321"}));
        EXPECT_EQ(CallingServiceIndex, r.selected);
        EXPECT_EQ(CallingServiceName.get(), r.name1251);
        EXPECT_EQ(CallingServiceMail.get(), "partner@example.invalid");
        EXPECT_EQ(record->CallType, 1);
        EXPECT_EQ(record->CallerNumber, "654321");
        EXPECT_EQ(record->fCallResult, 0);
        EXPECT_EQ(record->fService, r.name1251);
        EXPECT_EQ(CallBtnView, 1);
        // The hang-up picture, lit while the mouse is still on the button.
        EXPECT_EQ(frame.CallBtn->Picture(), 2);
        EXPECT_EQ(frame.CallTimeLb->text(), QStringLiteral("Соединяю"));
        record->clear();
    }
}

// No specialist free: the record goes out with result 1, the notice is mailed with its exact
// text and the user is told; nothing is dialled.
TEST_F(SupportCard, NoSpecialistRoad) {
    struct Row {
        const char* name;
        std::string reply;
        int statisticStatus = 200;
    } table[] = {
        {"-1", "SIPNUMBER:\n\r-1\n\rEND."},
        {"0 counts as none", "SIPNUMBER:\n\r000000\n\rEND."},
        {"the server's error", "ERROR:\n\r5\n\rEND."},
        // A record the server fails to take stops neither the notice nor the message.
        {"the record refused", "SIPNUMBER:\n\r-1\n\rEND.", 500},
    };
    const std::string mail = "partner@example.invalid";
    const std::string body = Cp("Уведомляем о пропущенном звонке от Пользователя.") + "\n\r" +
                             Cp("Агент: ") + "123456\r" + Cp("ФИО: Петров Пётр Петрович") + "\r" +
                             Cp("Сервис: Право & налоги") + "\r" +
                             Cp("INSERTDATEПричина: не было свободного специалиста.");
    const std::string sendEmail = "SENDEMAIL:" + N + mail + T +
                                  Cp("Уведомление о пропущенном звонке.") + T + body + "\n\r" +
                                  mail + E;
    const std::string record1 = "SENDSTATISTIC:" + N +
                                "123456\\t000000\\t20260601090703\\t20260601090703\\t1\\t1\\t0\\t"
                                "Право & налоги\\t" +
                                E;
    const QString box = QStringLiteral("К сожалению, Ваш вызов не может\r"
                                       "быть принят в настоящий момент.\r"
                                       "Мы уже знаем что Вы пытались позвонить\r"
                                       "и свяжемся с Вами\r"
                                       "в самое ближайшее время.");
    server.Set("GETPARTNERMAIL", mail);
    server.Set("SENDEMAIL", "1");
    for (auto& r : table) {
        SCOPED_TRACE(r.name);
        server.Set("RINGCONFORM", r.reply);
        server.Set("SENDSTATISTIC", agentserver::Reply("", 0, r.statisticStatus));
        server.ClearRequests();
        CallBtnView = 0;
        CurrentService = 1;
        BoxUser user(&sms);
        house::BoxWatch errors;
        Click();
        EXPECT_TRUE(errors.Texts().empty()); // a lost record is logged, never boxed
        auto requests = server.Requests();
        ASSERT_EQ(Keywords(), (std::vector<std::string>{"RINGCONFORM", "GETPARTNERMAIL",
                                                        "SENDSTATISTIC", "SENDEMAIL"}));
        EXPECT_EQ(requests[2].text, record1);
        EXPECT_EQ(requests[3].text, sendEmail);
        EXPECT_EQ(user.seen, QStringList{box});
        EXPECT_EQ(Calls(), (std::vector<std::string>{"frames 1", "frames 0"}));
    }
}

// A hang-up stops the call in order; a call that came in hangs up whichever service is
// selected, an outgoing one only from its own service.
TEST_F(SupportCard, HangUp) {
    struct Row {
        const char* name;
        int view;
        bool talking;
        int type;
        int selected; // the calling service is 1
        bool registered;
        std::vector<std::string> expected;
    };
    const std::vector<Row> table = {
        {"dialling",
         1,
         false,
         1,
         1,
         true,
         {"Cancel", "Leave", "Close", "csREGISTERED", "frames 0"}},
        {"talking", 2, true, 1, 1, true, {"Cancel", "Leave", "Close", "csREGISTERED", "frames 4"}},
        // The BYE could not be sent and the connection is gone: offline, not a call that ended.
        {"talking, connection lost by the hang-up",
         2,
         true,
         1,
         1,
         false,
         {"Cancel", "Leave", "Close", "frames -2"}},
        {"incoming call, another service selected",
         2,
         true,
         0,
         0,
         true,
         {"Cancel", "Leave", "Close", "csREGISTERED", "frames 4"}},
        {"incoming call, the calling service selected",
         2,
         true,
         0,
         1,
         true,
         {"Cancel", "Leave", "Close", "csREGISTERED", "frames 4"}},
        {"outgoing call, another service selected", 2, true, 1, 0, true, {}},
    };
    for (auto& r : table) {
        SCOPED_TRACE(r.name);
        CallingServiceIndex = 1;
        CurrentService = r.selected;
        callType = r.type;
        registered = r.registered;
        frame.SetCallBtnView(r.view == 2 ? 2 : 0);
        CallBtnView = r.view;
        CallTalking = r.talking;
        Calls();
        Click();
        EXPECT_EQ(Calls(), r.expected);
        EXPECT_TRUE(server.Requests().empty());
    }
}

// The label lies on the button and hides part of it; a click on the label is the button's.
TEST_F(SupportCard, ClickOnTheLabelActsOnTheButton) {
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    frame.SetCallBtnView(2);
    ASSERT_TRUE(frame.CallTimeLb->isVisible());
    Calls();
    QTest::mouseClick(frame.windowHandle(), Qt::LeftButton, {},
                      frame.CallTimeLb->geometry().center());
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"Cancel", "Leave", "Close", "csREGISTERED", "frames 4"}));
}

// The microphone switch holds across calls: at each call start the codec mutes exactly when
// the button shows the muted picture.
TEST_F(SupportCard, MuteKeptAcrossCalls) {
    TCodec codec(nullptr, 1);
    server.Set("RINGCONFORM", "SIPNUMBER:\n\r000700\n\rEND.");
    frame.Hooks.SetNoMicro = [&](bool m) { codec.SetNoMicro(m); };
    frame.Hooks.Close = [&] { codec.Close(); };
    struct Start {
        bool muted;
        bool shownMuted;
    };
    std::vector<Start> starts;
    frame.Hooks.Dial = [&](const QString&) {
        starts.push_back(
            {codec.NoMicro(), SamePicture(frame.MicBtn->pixmap(), frame.ImageList1.Get(0))});
    };
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    auto clickMic = [&] {
        QTest::mouseClick(frame.windowHandle(), Qt::LeftButton, {},
                          frame.MicBtn->geometry().center());
    };
    auto call = [&] {
        CallBtnView = 0;
        Click();
        frame.SetCallBtnView(2); // answered
        Click();                 // hung up
        frame.SetCallBtnView(0); // the call frames' return to idle
    };
    clickMic();
    EXPECT_FALSE(MicrophoneOn);
    EXPECT_TRUE(codec.NoMicro());
    call();
    call();
    clickMic();
    call();
    ASSERT_EQ(starts.size(), 3u);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(starts[i].muted, i < 2);
        EXPECT_EQ(starts[i].shownMuted, starts[i].muted);
    }
    EXPECT_TRUE(MicrophoneOn);
    EXPECT_TRUE(SamePicture(frame.MicBtn->pixmap(), frame.ImageList1.Get(1)));
}

// While a call exists and the button still shows idle (an incoming call rings, a call is
// ending), the click places no second call beside it.
TEST_F(SupportCard, NoCallStartsBesideAnother) {
    bool callExists = true;
    frame.Hooks.CallExists = [&] { return callExists; };
    Click();
    EXPECT_EQ(CallBtnView, 0);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(server.Requests().empty());
    callExists = false;
    server.Set("RINGCONFORM", "SIPNUMBER:\n\r700\n\rEND.");
    Click();
    EXPECT_EQ(CallBtnView, 1);
    EXPECT_EQ(Keywords().front(), "RINGCONFORM");
}

// A list emptied by a log-out is never indexed: the click does nothing.
TEST_F(SupportCard, ClickWithNoServiceDoesNothing) {
    {
        std::lock_guard lock(ServicesLock);
        Services.clear();
        ServicesCount = 0;
    }
    CurrentService = 0;
    Click();
    EXPECT_EQ(CallBtnView, 0);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(server.Requests().empty());
}

} // namespace
