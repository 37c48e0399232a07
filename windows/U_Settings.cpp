#include "U_Settings.h"

#include "platform/MainThread.h"
#include "service/SendRequest.h"
#include "ui_U_Settings.h"
#include "windows/QtClientUi.h"
#include "windows/U_Login.h"
#include "windows/U_Sms.h"

#include <QComboBox>
#include <QShowEvent>
#include <optional>

TSettingsFrm* SettingsFrm = nullptr;

TSettingsFrm::TSettingsFrm(QWidget* parent) : QDialog(parent), ui(new Ui::TSettingsFrm) {
    ui->setupUi(this);
    setObjectName(QStringLiteral("SettingsFrm"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(495, 330);
    setModal(true);
    // Opens where the main window was last placed.
    if (SettingsIni) {
        TFormPlacement place = LoadFormPlacement(*SettingsIni, ScreenMonitors());
        move(place.Bounds.Left, place.Bounds.Top);
    }
    connect(ui->CheckBox1, &QCheckBox::toggled, this, [this] { CheckBox1Click(); });
    connect(ui->ProxyTestBtn, &QPushButton::clicked, this, [this] { ProxyTestBtnClick(); });
    connect(ui->SettingOkBtn, &QPushButton::clicked, this, [this] { SettingOkBtnClick(); });
    connect(ui->SetingsCancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

TSettingsFrm::~TSettingsFrm() {
    *fAlive = false;
    EndProxyTest();
    delete ui;
    if (SettingsFrm == this) SettingsFrm = nullptr;
}

namespace {

// An entry of a device list: its name, and which of the entries of that name it is. Names are
// cut to 31 characters, so two devices can share one.
struct TListedDevice {
    QString name;
    int occurrence = 0;
};

std::optional<TListedDevice> ShownDevice(const QComboBox& list) {
    const int shown = list.currentIndex();
    if (shown < 0) return std::nullopt;
    TListedDevice device{list.itemText(shown)};
    for (int i = 0; i < shown; ++i)
        if (list.itemText(i) == device.name) ++device.occurrence;
    return device;
}

int IndexOf(const QStringList& names, const TListedDevice& device) {
    int seen = 0;
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == device.name && seen++ == device.occurrence) return i;
    return -1;
}

// The list takes the new names and keeps showing the device it showed, wherever it moved: OK
// applies what the list shows, and a list left on its first entry would send the calls to
// whatever device the refresh put there. A device that is gone gives way to the one in use.
void RefillDeviceList(QComboBox& list, const QStringList& names,
                      const std::function<int()>& inUse) {
    const std::optional<TListedDevice> shown = ShownDevice(list);
    int select = shown ? IndexOf(names, *shown) : -1;
    if (select < 0) select = inUse ? inUse() : 0;
    list.clear();
    list.addItems(names);
    list.setCurrentIndex(select);
}

} // namespace

void TSettingsFrm::SetDeviceLists(const QStringList& outputs, const QStringList& inputs) {
    RefillDeviceList(*ui->WaveOutList, outputs, Hooks.DevOut);
    RefillDeviceList(*ui->WaveInList, inputs, Hooks.DevIn);
}

void TSettingsFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TSettingsFrm::done(int r) {
    ++fShowing;
    EndProxyTest();
    SetTesting(false);
    QDialog::done(r);
}

namespace {
int HookValue(const std::function<int()>& f) {
    return f ? f() : 0;
}
} // namespace

void TSettingsFrm::FormShow() {
    ++fShowing;
    EndProxyTest();
    SetTesting(false);
    raise();
    activateWindow();
    // Filled here too, so that a window opened before any login offers the devices in use.
    if (Hooks.DeviceLists) {
        QStringList outputs, inputs;
        Hooks.DeviceLists(outputs, inputs);
        SetDeviceLists(outputs, inputs);
    }
    auto get = HookValue;
    ui->WaveOutList->setCurrentIndex(get(Hooks.DevOut));
    ui->WaveInList->setCurrentIndex(get(Hooks.DevIn));
    ui->CodecBox->setCurrentIndex(get(Hooks.CodecType));
    int remote = get(Hooks.RemoteType);
    ui->RemoteConnectBox->setCurrentIndex(remote);
    ChangeRemoteType = static_cast<std::uint8_t>(remote);
    TProxySettings p = ProxySettings.get();
    ui->CheckBox1->setChecked(p.UseProxy);
    ui->proxySrvEdit->setText(FromCp1251(p.Host));
    ui->proxyPortEdit->setText(QString::number(p.Port));
    ui->BasicAuthCheckBox->setChecked(p.Authentication);
    ui->proxyUserEdit->setText(FromCp1251(p.User));
    ui->proxyPasEdit->setText(FromCp1251(p.Password));
    CheckBox1Click();
}

void TSettingsFrm::CheckBox1Click() {
    bool on = ui->CheckBox1->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->proxySrvLabel, ui->proxyPortLabel,
                                                      ui->proxyUserLabel, ui->proxyPasLabel})
        w->setEnabled(on);
    // While a test runs the fields stay as they were tested.
    for (QWidget* w :
         std::initializer_list<QWidget*>{ui->proxySrvEdit, ui->proxyPortEdit, ui->proxyUserEdit,
                                         ui->proxyPasEdit, ui->BasicAuthCheckBox})
        w->setEnabled(on && !fTesting);
    ui->CheckBox1->setEnabled(!fTesting);
    ui->ProxyTestBtn->setEnabled(on && !fTesting);
}

namespace {
std::int32_t PortOf(const QString& text) {
    return ParseInt32(ToCp1251(text)).value_or(0);
}
} // namespace

TSettingsFrm::TProxyFields TSettingsFrm::ProxyFieldsFromControls() const {
    TProxyFields f;
    f.host = ToCp1251(ui->proxySrvEdit->text());
    f.user = ToCp1251(ui->proxyUserEdit->text());
    f.password = ToCp1251(ui->proxyPasEdit->text());
    TProxySettings& p = f.record;
    p.UseProxy = ui->CheckBox1->isChecked();
    p.Host = ShortString(f.host);
    p.Port = PortOf(ui->proxyPortEdit->text());
    p.Authentication = ui->BasicAuthCheckBox->isChecked();
    p.User = ShortString(f.user);
    p.Password = ShortString(f.password);
    return f;
}

void TSettingsFrm::Say(const QString& text) {
    if (Hooks.ShowOk)
        Hooks.ShowOk(text);
    else if (SmsFrm)
        SmsFrm->ShowOk(text);
}

void TSettingsFrm::SetTesting(bool on, bool holdWindow) {
    fTesting = on;
    // OK has applied and stored the sound, codec and remote-access choices before its test:
    // one changed meanwhile would be dropped when the test passes, or shown though not in use
    // when it fails. Only Cancel and the close box stay.
    for (QWidget* w : std::initializer_list<QWidget*>{ui->GroupBox1, ui->GroupBox2, ui->GroupBox3})
        w->setEnabled(!(on && holdWindow));
    ui->SettingOkBtn->setEnabled(!on);
    CheckBox1Click();
}

void TSettingsFrm::RunProxyTest(const TProxySettings& p, bool holdWindow,
                                std::function<void(bool)> then) {
    EndProxyTest();
    SetTesting(true, holdWindow);
    auto test = Hooks.ServerReachable;
    if (!test)
        test = [url = WebRootURL + "/"](const TProxySettings& q, std::stop_token stop) {
            return ServerRootReachable(q, url, stop);
        };
    auto alive = fAlive;
    int showing = fShowing;
    auto done = [this, alive, showing, then = std::move(then)](bool ok) {
        // The window is gone, or closed and shown again since: the answer is not for it.
        auto gone = [&] { return !*alive || showing != fShowing; };
        if (gone()) return;
        if (!ok) {
            // The test's own report of the failure, as the service's connection test gives it.
            ShowServerError(8);
            if (gone()) return;
        }
        SetTesting(false);
        then(ok);
        emit ProxyTestDone(ok);
    };
    // The test may take the HTTP time limits; it holds nothing of the window but the record,
    // and it never waits for the GUI thread, so ending it there is safe.
    fProxyTest = std::jthread([p, test, done](std::stop_token stop) {
        bool ok = false;
        try {
            ok = test(p, stop);
        } catch (...) {
        }
        if (stop.stop_requested()) return;
        try {
            platform::GetMainThread().post([done, ok] { done(ok); });
        } catch (...) {
        }
    });
}

void TSettingsFrm::EndProxyTest() {
    if (!fProxyTest.joinable()) return;
    fProxyTest.request_stop();
    fProxyTest.join();
}

void TSettingsFrm::ProxyTestBtnClick() {
    if (fTesting) return;
    RunProxyTest(ProxyFromControls(), false, [this](bool ok) {
        Say(ok ? QStringLiteral("Тест соединения через прокси завершился удачно")
               : QStringLiteral("Тест соединения через прокси завершился неудачно. Проверье "
                                "настройки прокси-соединения"));
    });
}

void TSettingsFrm::SettingOkBtnClick() {
    if (fTesting) return;
    // An empty list chooses no device: the one in use stays, never "none".
    int out = ui->WaveOutList->currentIndex();
    if (out < 0) out = HookValue(Hooks.DevOut);
    int in = ui->WaveInList->currentIndex();
    if (in < 0) in = HookValue(Hooks.DevIn);
    int codec = ui->CodecBox->currentIndex();
    if (Hooks.SetDevOut) Hooks.SetDevOut(out);
    if (Hooks.SetDevIn) Hooks.SetDevIn(in);
    if (Hooks.ChangeCodec) Hooks.ChangeCodec(static_cast<std::uint8_t>(codec));
    // Again, so that the devices reach the path that is active after the change.
    if (Hooks.SetDevOut) Hooks.SetDevOut(out);
    if (Hooks.SetDevIn) Hooks.SetDevIn(in);
    if (codec >= 0 && Hooks.SetLocal) Hooks.SetLocal(static_cast<std::uint8_t>(codec));
    if (SettingsIni) {
        SettingsIni->WriteInteger("general", "codec", codec);
        SettingsIni->WriteInteger("general", "waveindevice", in);
        SettingsIni->WriteInteger("general", "waveoutdevice", out);
    }
    int remote = ui->RemoteConnectBox->currentIndex();
    if (Hooks.SetRemoteType) Hooks.SetRemoteType(static_cast<std::uint8_t>(remote));
    if (remote >= 0 && static_cast<std::uint8_t>(remote) != ChangeRemoteType) {
        if (SettingsIni) SettingsIni->WriteInteger("general", "RemoteType", remote);
        // Applied now: an OK repeated after a failed proxy test must not replace the
        // remote-access object a second time.
        ChangeRemoteType = static_cast<std::uint8_t>(remote);
        if (Hooks.RemoteTypeChanged) Hooks.RemoteTypeChanged();
    }
    // Taken once: what is stored is what was tested.
    TProxyFields fields = ProxyFieldsFromControls();
    if (!fields.record.UseProxy) {
        StoreProxy(fields);
        return;
    }
    RunProxyTest(fields.record, true, [this, fields](bool ok) {
        if (!ok) {
            Say(QStringLiteral(
                "Текущие настройки прокси некорректны или недоступен прокси-сервер"));
            return;
        }
        StoreProxy(fields);
    });
}

void TSettingsFrm::StoreProxy(const TProxyFields& fields) {
    const TProxySettings& p = fields.record;
    ProxySettings.set(p);
    if (SettingsIni) {
        // The file keeps the whole texts; only the record is cut to its short strings.
        SettingsIni->WriteBool("proxy", "UseProxy", p.UseProxy);
        SettingsIni->WriteString("proxy", "host", fields.host);
        SettingsIni->WriteInteger("proxy", "port", p.Port);
        SettingsIni->WriteBool("proxy", "Authentication", p.Authentication);
        SettingsIni->WriteString("proxy", "user", fields.user);
        SettingsIni->WriteString("proxy", "password", fields.password);
    }
    accept();
}
