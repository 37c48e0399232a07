// The settings window in-process: its controls, the proxy test and the OK against a real
// tinyproxy with basic authentication in front of the stand-in agent server, what OK stores and
// what Cancel discards; and, with the main window's own binding, that a codec chosen here is
// what the next INVITE offers to sipp, at the public address STUN gave before.
#include "platform/CodePage.h"
#include "service/ClientUi.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "telephony/SIP.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "ui_U_Settings.h"
#include "ui_U_Sms.h"
#include "windows/U_Main.h"
#include "windows/U_Settings.h"
#include "windows/U_Sms.h"

#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool WaitFor(const std::function<bool()>& cond, int ms = 30000) {
    return QTest::qWaitFor(cond, ms);
}

class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        // The service is the stand-in, as a start finds it configured: the proxy test asks
        // for its root.
        OpenSettingsFile(dir.path());
        SettingsIni->WriteString("general", "HTTPHOST", agent.Root());
        CloseSettingsFile();
        OpenSettingsFile(dir.path());
        LoadProxySettings();
        DefaultClientUi().ClearEvents();
        frm = std::make_unique<TSettingsFrm>();
        auto& h = frm->Hooks;
        h.DevOut = [] { return 1; };
        h.DevIn = [] { return 0; };
        h.CodecType = [this] { return codec; };
        h.SetDevOut = [this](int d) { calls.push_back("out " + std::to_string(d)); };
        h.SetDevIn = [this](int d) { calls.push_back("in " + std::to_string(d)); };
        h.ChangeCodec = [this](std::uint8_t c) { calls.push_back("codec " + std::to_string(c)); };
        h.SetLocal = [this](std::uint8_t c) { calls.push_back("local " + std::to_string(c)); };
        h.RemoteType = [this] { return remote; };
        h.SetRemoteType = [this](std::uint8_t t) {
            calls.push_back("remote " + std::to_string(t));
        };
        h.RemoteTypeChanged = [this] { calls.push_back("refresh"); };
        h.ShowOk = [this](const QString& t) { shown.push_back(t.toStdString()); };
        frm->SetDeviceLists({"Динамики", "Наушники"}, {"Микрофон"});
    }
    void TearDown() override {
        frm.reset();
        CloseSettingsFile();
        ProxySettings.set({});
    }

    void Open() {
        calls.clear();
        shown.clear();
        frm->show();
        ASSERT_TRUE(WaitFor([&] { return frm->isVisible(); }));
    }
    void EnterProxy(const std::string& password) {
        frm->ui->CheckBox1->setChecked(true);
        frm->ui->proxySrvEdit->setText("127.0.0.1");
        frm->ui->proxyPortEdit->setText(QString::number(proxy.Port()));
        frm->ui->BasicAuthCheckBox->setChecked(true);
        frm->ui->proxyUserEdit->setText("kalvo");
        frm->ui->proxyPasEdit->setText(QString::fromStdString(password));
    }
    // Clicks and waits until the proxy test (if any) has come back.
    void Click(QPushButton* button) {
        button->click();
        ASSERT_TRUE(WaitFor([&] { return !frm->Testing(); }));
    }
    std::string Ini(const char* section, const char* key) {
        return SettingsIni->ReadString(section, key, "<none>");
    }
    // The proxy tests that went out: the service's root asked for through the proxy.
    int Tests() const {
        const std::string log = proxy.Log(), get = "GET " + agent.Root() + "/ ";
        int n = 0;
        for (auto at = log.find(get); at != std::string::npos; at = log.find(get, at + 1))
            ++n;
        return n;
    }
    // The names of the window's controls that the user can reach now, in the window's order.
    std::vector<std::string> EnabledControls() const {
        std::vector<std::string> names;
        for (QWidget* w : frm->findChildren<QWidget*>())
            if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(frm.get()) && w->isEnabled())
                names.push_back(w->objectName().toStdString());
        return names;
    }
    std::vector<std::string> ServerBoxes() {
        std::vector<std::string> out;
        for (const auto& e : DefaultClientUi().Events())
            if (e.rfind("ShowOk:", 0) == 0) out.push_back(platform::Cp1251ToUtf8(e.substr(7)));
        return out;
    }

    testsupport::TempDir dir;
    agentserver::Server agent;
    agentserver::Proxy proxy{"kalvo", "s3cret"};
    std::unique_ptr<TSettingsFrm> frm;
    std::vector<std::string> calls, shown;
    int codec = 0, remote = 0;
};

TEST_F(SettingsTest, ControlsAsTheUserFindsThem) {
    Open();
    auto& ui = *frm->ui;
    EXPECT_EQ(frm->windowTitle(), QStringLiteral("Зельвано - настройки"));
    EXPECT_EQ(frm->size(), QSize(495, 330));
    ASSERT_EQ(ui.CodecBox->count(), 2);
    EXPECT_EQ(ui.CodecBox->itemText(0), QStringLiteral("GSM (рекомендуется)"));
    EXPECT_EQ(ui.CodecBox->itemText(1), QStringLiteral("G711a "));
    ASSERT_EQ(ui.RemoteConnectBox->count(), 2);
    EXPECT_EQ(ui.RemoteConnectBox->itemText(0), QStringLiteral("TeamViewer"));
    EXPECT_EQ(ui.RemoteConnectBox->itemText(1), QStringLiteral("LightManager"));
    for (QComboBox* box : {ui.WaveOutList, ui.WaveInList, ui.CodecBox, ui.RemoteConnectBox})
        EXPECT_FALSE(box->isEditable()) << box->objectName().toStdString();
    EXPECT_EQ(ui.proxyPasEdit->echoMode(), QLineEdit::Password);
    // The running objects' values.
    EXPECT_EQ(ui.WaveOutList->currentText(), QStringLiteral("Наушники"));
    EXPECT_EQ(ui.WaveInList->currentText(), QStringLiteral("Микрофон"));

    QWidget* proxyControls[] = {ui.proxySrvLabel, ui.proxyPortLabel, ui.proxyUserLabel,
                                ui.proxyPasLabel, ui.proxySrvEdit,   ui.proxyPortEdit,
                                ui.proxyUserEdit, ui.proxyPasEdit,   ui.BasicAuthCheckBox,
                                ui.ProxyTestBtn};
    for (bool on : {false, true, false}) {
        ui.CheckBox1->setChecked(on);
        for (QWidget* w : proxyControls)
            EXPECT_EQ(w->isEnabled(), on) << w->objectName().toStdString();
    }
}

TEST_F(SettingsTest, ProxyTestButtonReportsAndStoresNothing) {
    struct Case {
        std::string password;
        std::vector<std::string> serverBoxes;
        std::string box;
    } cases[] = {
        {"s3cret", {}, "Тест соединения через прокси завершился удачно"},
        {"wrong",
         {"Неизвестная ошибка"},
         "Тест соединения через прокси завершился неудачно. Проверье настройки "
         "прокси-соединения"},
    };
    for (const Case& c : cases) {
        DefaultClientUi().ClearEvents();
        Open();
        EnterProxy(c.password);
        Click(frm->ui->ProxyTestBtn);
        EXPECT_EQ(ServerBoxes(), c.serverBoxes) << c.password;
        EXPECT_EQ(shown, std::vector<std::string>{c.box}) << c.password;
        EXPECT_TRUE(frm->isVisible());
        EXPECT_FALSE(ProxySettings.get().UseProxy);
        EXPECT_EQ(Ini("proxy", "host"), "");
        frm->reject();
    }
    // Both tests went out through the proxy, to the configured service and nowhere else.
    EXPECT_EQ(Tests(), 2) << proxy.Log();
    EXPECT_EQ(proxy.Log().find(std::string(kDefaultWebRoot)), std::string::npos);
}

TEST_F(SettingsTest, OkWithAFailingProxyAppliesTheRestAndStaysOpen) {
    Open();
    frm->ui->CodecBox->setCurrentIndex(1);
    frm->ui->WaveOutList->setCurrentIndex(0);
    frm->ui->RemoteConnectBox->setCurrentIndex(1);
    EnterProxy("wrong");
    Click(frm->ui->SettingOkBtn);
    EXPECT_EQ(calls, (std::vector<std::string>{"out 0", "in 0", "codec 1", "out 0", "in 0",
                                               "local 1", "remote 1", "refresh"}));
    EXPECT_EQ(ServerBoxes(), std::vector<std::string>{"Неизвестная ошибка"});
    EXPECT_EQ(shown, std::vector<std::string>{
                         "Текущие настройки прокси некорректны или недоступен прокси-сервер"});
    EXPECT_TRUE(frm->isVisible());
    EXPECT_EQ(Ini("general", "codec"), "1");
    EXPECT_EQ(Ini("general", "waveoutdevice"), "0");
    EXPECT_EQ(Ini("general", "RemoteType"), "1");
    EXPECT_EQ(Ini("proxy", "host"), "");
    EXPECT_FALSE(ProxySettings.get().UseProxy);

    // The second OK applies the devices again, but the remote-access object is not replaced
    // a second time; the good password is stored and the window closes.
    calls.clear();
    shown.clear();
    frm->ui->proxyPasEdit->setText("s3cret");
    Click(frm->ui->SettingOkBtn);
    EXPECT_EQ(calls, (std::vector<std::string>{"out 0", "in 0", "codec 1", "out 0", "in 0",
                                               "local 1", "remote 1"}));
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(frm->isVisible());
    TProxySettings p = ProxySettings.get();
    EXPECT_TRUE(p.UseProxy);
    EXPECT_EQ(p.Host, "127.0.0.1");
    EXPECT_EQ(p.Port, proxy.Port());
    EXPECT_TRUE(p.Authentication);
    EXPECT_EQ(p.User, "kalvo");
    EXPECT_EQ(p.Password, "s3cret");
    EXPECT_EQ(Ini("proxy", "UseProxy"), "1");
    EXPECT_EQ(Ini("proxy", "port"), std::to_string(proxy.Port()));
    EXPECT_EQ(Ini("proxy", "password"), "s3cret");
    // The file holds the proxy password: it stays readable by its owner only.
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "Oskel.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// OK takes the proxy fields once: while the test runs through tinyproxy nothing but Cancel can
// be used (OK has already applied the sound, codec and remote-access choices), and what is
// stored is what was tested, whatever the fields hold when the test returns. The test button's
// own test holds only the proxy's controls and OK.
TEST_F(SettingsTest, OkHoldsTheWindowWhileItTestsAndStoresWhatItTested) {
    std::atomic<bool> release{false};
    std::vector<TProxySettings> tested;
    std::mutex testedLock;
    frm->Hooks.ServerReachable = [&](const TProxySettings& p, std::stop_token stop) {
        {
            std::lock_guard lock(testedLock);
            tested.push_back(p);
        }
        while (!release && !stop.stop_requested())
            std::this_thread::sleep_for(5ms);
        return ServerRootReachable(p, agent.Root() + "/", stop);
    };
    Open();
    EnterProxy("s3cret");
    auto& ui = *frm->ui;
    const std::vector<std::string> all = {
        "WaveOutList",  "WaveInList",    "CodecBox",          "RemoteConnectBox", "CheckBox1",
        "proxySrvEdit", "proxyPortEdit", "BasicAuthCheckBox", "proxyUserEdit",    "proxyPasEdit",
        "ProxyTestBtn", "SettingOkBtn",  "SetingsCancelBtn"};
    ASSERT_EQ(EnabledControls(), all);
    ui.SettingOkBtn->click();
    ASSERT_TRUE(frm->Testing());
    EXPECT_EQ(EnabledControls(), std::vector<std::string>{"SetingsCancelBtn"});
    // The user types and picks: nothing reaches the held controls.
    QTest::keyClicks(ui.proxyPasEdit, "x");
    QTest::mouseClick(ui.CheckBox1, Qt::LeftButton);
    QTest::keyClick(ui.CodecBox, Qt::Key_Down);
    EXPECT_EQ(ui.proxyPasEdit->text(), QStringLiteral("s3cret"));
    EXPECT_TRUE(ui.CheckBox1->isChecked());
    EXPECT_EQ(ui.CodecBox->currentIndex(), 0);
    // Whatever the fields hold meanwhile, the tested values are the ones stored.
    ui.proxyPasEdit->setText("changed");
    ui.proxySrvEdit->setText("elsewhere.test");
    release = true;
    ASSERT_TRUE(WaitFor([&] { return !frm->Testing(); }));
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(frm->isVisible());
    ASSERT_EQ(tested.size(), 1u);
    EXPECT_EQ(tested[0].Password, "s3cret");
    TProxySettings p = ProxySettings.get();
    EXPECT_EQ(p.Host, "127.0.0.1");
    EXPECT_EQ(p.Password, "s3cret");
    EXPECT_EQ(Ini("proxy", "host"), "127.0.0.1");
    EXPECT_EQ(Ini("proxy", "password"), "s3cret");
    EXPECT_EQ(Ini("proxy", "port"), std::to_string(proxy.Port()));
    EXPECT_EQ(Tests(), 1) << proxy.Log();

    // A failed test gives the whole window back, and it stays open.
    release = false;
    Open();
    EnterProxy("wrong");
    ui.SettingOkBtn->click();
    ASSERT_TRUE(frm->Testing());
    EXPECT_EQ(EnabledControls(), std::vector<std::string>{"SetingsCancelBtn"});
    release = true;
    ASSERT_TRUE(WaitFor([&] { return !frm->Testing(); }));
    EXPECT_TRUE(frm->isVisible());
    EXPECT_EQ(EnabledControls(), all);
    EXPECT_EQ(ProxySettings.get().Password, "s3cret");

    // The test button's own test applies nothing: the sound and remote-access choices stay.
    release = false;
    ui.ProxyTestBtn->click();
    ASSERT_TRUE(frm->Testing());
    EXPECT_EQ(EnabledControls(),
              (std::vector<std::string>{"WaveOutList", "WaveInList", "CodecBox", "RemoteConnectBox",
                                        "SetingsCancelBtn"}));
    release = true;
    ASSERT_TRUE(WaitFor([&] { return !frm->Testing(); }));
    EXPECT_EQ(EnabledControls(), all);
    frm->reject();
}

TEST_F(SettingsTest, OkWithoutProxyStoresTheFieldsAsTheyStandWithoutATest) {
    Open();
    EnterProxy("whatever");
    frm->ui->proxyPortEdit->setText("80a");
    frm->ui->proxySrvEdit->setText(QString(300, QChar(u'я')));
    frm->ui->CheckBox1->setChecked(false);
    Click(frm->ui->SettingOkBtn);
    EXPECT_EQ(Tests(), 0);
    EXPECT_FALSE(frm->isVisible());
    EXPECT_EQ(Ini("proxy", "UseProxy"), "0");
    EXPECT_EQ(Ini("proxy", "port"), "0"); // not a number
    EXPECT_EQ(Ini("proxy", "password"), "whatever");
    // The file keeps the whole text, the record its first 255 bytes.
    EXPECT_EQ(Ini("proxy", "host"),
              platform::Utf8ToCp1251(QString(300, QChar(u'я')).toStdString()));
    EXPECT_EQ(ProxySettings.get().Host.size(), 255u);
    EXPECT_FALSE(ProxySettings.get().UseProxy);
    // The same remote-access kind: nothing written, nothing replaced.
    EXPECT_EQ(Ini("general", "RemoteType"), "<none>");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh"), 0);
}

TEST_F(SettingsTest, CancelAndEscapeDiscardTheEdits) {
    TProxySettings stored;
    stored.UseProxy = true;
    stored.Host = "proxy.test";
    stored.Port = 3128;
    ProxySettings.set(stored);
    Open();
    EXPECT_EQ(frm->ui->proxySrvEdit->text(), QStringLiteral("proxy.test"));
    EXPECT_EQ(frm->ui->proxyPortEdit->text(), QStringLiteral("3128"));
    frm->ui->proxySrvEdit->setText("other.test");
    frm->ui->CodecBox->setCurrentIndex(1);
    frm->ui->SetingsCancelBtn->click();
    EXPECT_FALSE(frm->isVisible());

    Open();
    EXPECT_EQ(frm->ui->proxySrvEdit->text(), QStringLiteral("proxy.test"));
    EXPECT_EQ(frm->ui->CodecBox->currentIndex(), 0);
    frm->ui->proxySrvEdit->setText("third.test");
    frm->activateWindow();
    frm->setFocus();
    QTest::keyClick(frm.get(), Qt::Key_Escape);
    EXPECT_FALSE(frm->isVisible());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ProxySettings.get().Host, "proxy.test");
    EXPECT_EQ(Ini("proxy", "host"), "");
    EXPECT_NE(Ini("general", "codec"), "1");
}

// The proxy test runs on a worker of the window's own: closing the window, or its end, ends
// the test there and then, and no answer of it arrives afterwards.
TEST_F(SettingsTest, ClosingTheWindowEndsItsProxyTest) {
    std::atomic<int> running{0}, ended{0};
    frm->Hooks.ServerReachable = [&](const TProxySettings&, std::stop_token stop) {
        ++running;
        while (!stop.stop_requested())
            std::this_thread::sleep_for(5ms);
        ++ended;
        return true;
    };
    std::function<void()> ends[] = {[this] { frm->ui->SetingsCancelBtn->click(); },
                                    [this] { frm.reset(); }};
    for (auto& end : ends) {
        Open();
        EnterProxy("s3cret");
        frm->ui->ProxyTestBtn->click();
        ASSERT_TRUE(WaitFor([&] { return running == ended + 1; }));
        end();
        EXPECT_EQ(ended.load(), running.load());
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(ProxySettings.get().UseProxy);
}

// OK with nothing in the device lists keeps the devices in use: "no device" would leave the
// next call without speakers. The lists are the facade's at every showing.
TEST_F(SettingsTest, EmptyDeviceListsKeepTheDevicesInUse) {
    frm->SetDeviceLists({}, {});
    Open();
    Click(frm->ui->SettingOkBtn);
    EXPECT_EQ(calls, (std::vector<std::string>{"out 1", "in 0", "codec 0", "out 1", "in 0",
                                               "local 0", "remote 0"}));
    EXPECT_EQ(Ini("general", "waveoutdevice"), "1");
    EXPECT_EQ(Ini("general", "waveindevice"), "0");

    frm->Hooks.DeviceLists = [](QStringList& outputs, QStringList& inputs) {
        outputs << "Динамики"
                << "Наушники"
                << "HDMI";
        inputs << "Микрофон";
    };
    Open();
    EXPECT_EQ(frm->ui->WaveOutList->count(), 3);
    EXPECT_EQ(frm->ui->WaveOutList->currentText(), QStringLiteral("Наушники"));
    EXPECT_EQ(frm->ui->WaveInList->currentText(), QStringLiteral("Микрофон"));
}

// A refresh of the device lists while the window is open (a device plugged in or out, a login
// after a reconnect) keeps the devices that the window shows, by name and by which of that
// name they are, or shows the ones in use when they are gone; OK applies and stores that.
// The user has picked output entry 2 and input entry 2; the devices in use are output 1 and
// input 0.
TEST_F(SettingsTest, DeviceRefreshKeepsTheDevicesTheWindowShows) {
    struct Row {
        const char* name;
        QStringList outputs, inputs;       // listed when the window opens
        QStringList newOutputs, newInputs; // listed by the refresh
        int out, in;                       // shown after the refresh, and given by OK
    };
    const QStringList three = {"default", "Built-in Audio Analog Stereo", "USB Headset"};
    const QStringList twins = {"default", "USB Audio Device", "USB Audio Device"};
    const Row rows[] = {
        {"SameNames", three, three, three, three, 2, 2},
        {"MovedByOne", three, three, QStringList{"HDMI 0"} + three,
         QStringList{"Webcam Microphone"} + three, 3, 3},
        {"PickedGone", three, three, three.first(2), three.first(2), 1, 0},
        {"TwoOfOneName", twins, twins, QStringList{"HDMI 0"} + twins,
         QStringList{"Webcam Microphone"} + twins, 3, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        frm->Hooks.DeviceLists = [&r](QStringList& outputs, QStringList& inputs) {
            outputs = r.outputs;
            inputs = r.inputs;
        };
        Open();
        auto& ui = *frm->ui;
        ASSERT_EQ(ui.WaveOutList->currentIndex(), 1);
        ui.WaveOutList->setCurrentIndex(2);
        ui.WaveInList->setCurrentIndex(2);

        frm->SetDeviceLists(r.newOutputs, r.newInputs);

        EXPECT_EQ(ui.WaveOutList->currentIndex(), r.out);
        EXPECT_EQ(ui.WaveInList->currentIndex(), r.in);
        EXPECT_EQ(ui.WaveOutList->count(), r.newOutputs.size());
        Click(ui.SettingOkBtn);
        EXPECT_FALSE(frm->isVisible());
        const std::string out = std::to_string(r.out), in = std::to_string(r.in);
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"out " + out, "in " + in, "codec 0", "out " + out,
                                            "in " + in, "local 0", "remote 0"}));
        EXPECT_EQ(Ini("general", "waveoutdevice"), out);
        EXPECT_EQ(Ini("general", "waveindevice"), in);
    }
}

// The main window's own binding of the settings window: the codec chosen reaches the next
// INVITE, and the public address learnt before stays the one announced.
TEST(SettingsCodecTest, NextInviteOffersTheNewCodecAtTheStunAddress) {
    if (!testsupport::HaveCommand("sipp")) GTEST_SKIP() << "sipp is not installed";
    testsupport::TempDir dir;
    SetLogFileName(dir.file("log.txt"));
    const std::string user = "100200";
    testsupport::Sipp sipp("server_pcma_offer.xml", {"-set", "user", user},
                           testsupport::Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    mainwintest::WriteSettings(dir.path().string(), "http://127.0.0.1:9", sipp.port(), false);
    auto main = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
    main->FormCreate();
    // The call's refusal is told in the message box; the user closes it.
    QTimer boxes;
    boxes.setInterval(20);
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (SmsFrm && SmsFrm->isVisible() && !SmsFrm->Text().isEmpty()) SmsFrm->ui->OkBtn->click();
    });
    boxes.start();
    auto settings = std::make_unique<TSettingsFrm>();
    SettingsFrm = settings.get();
    main->BindSettings();

    in_addr mapped{};
    inet_pton(AF_INET, "203.0.113.7", &mapped);
    main->STUN->ProcessMessage(mapped.s_addr, 40000);
    EXPECT_NE(main->SIP->LocalSDP().find("c=IN IP4 203.0.113.7"), std::string::npos);

    settings->show();
    ASSERT_EQ(settings->ui->CodecBox->currentIndex(), 0);
    settings->ui->CodecBox->setCurrentIndex(1);
    settings->ui->SettingOkBtn->click();
    EXPECT_FALSE(settings->isVisible());
    EXPECT_EQ(main->PCMA->codecType(), 1);
    EXPECT_EQ(SettingsIni->ReadInteger("general", "codec", -1), 1);

    main->SIP->SetServerPort(sipp.port());
    main->SIP->Login(user, "127.0.0.1", user, "secret");
    ASSERT_TRUE(WaitFor([&] { return main->SIP->Step() == csREGISTERED; })) << sipp.report();
    main->SIP->Dial("300400");
    // sipp refuses the call once it has found the offer it expects; the refusal is acknowledged.
    ASSERT_TRUE(WaitFor([&] { return sipp.report().find("CSeq: 2 ACK") != std::string::npos; }))
        << sipp.report();
    main->SIP->Logout();
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    settings.reset();
    SettingsFrm = nullptr;
    main.reset();
}

} // namespace
