#pragma once
// The settings window: sound devices, the codec of calls, the remote-access program and the
// proxy of the agent-server requests. Every showing reloads the controls from the running
// objects; OK applies every choice at once and stores it. The proxy is tested on a worker of
// the window's own before it is stored, so the window never freezes, and OK waits for the
// result; closing the window ends the test.
#include "service/Params.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace Ui {
class TSettingsFrm;
}

// What the window reaches in the main window; bound by it. Unbound hooks do nothing and read
// as 0.
struct TSettingsFrmHooks {
    // The codec facade: DevOut, DevIn, codecType and their setters, ChangeCodec.
    std::function<int()> DevOut;
    std::function<int()> DevIn;
    std::function<int()> CodecType;
    std::function<void(int)> SetDevOut;
    std::function<void(int)> SetDevIn;
    std::function<void(std::uint8_t)> ChangeCodec;
    // The facade's device names, put into the lists at every showing.
    std::function<void(QStringList& outputs, QStringList& inputs)> DeviceLists;
    // The SIP client's local session description rebuilt for a codec.
    std::function<void(std::uint8_t codec)> SetLocal;
    // The main window's RemoteType, and the refresh of the remote-access panel after a change.
    std::function<int()> RemoteType;
    std::function<void(std::uint8_t)> SetRemoteType;
    std::function<void()> RemoteTypeChanged;
    // Whether the service's web root answers through a proxy record (ServerRootReachable of
    // WebRootURL when unbound); runs on the window's worker, which a stop ends.
    std::function<bool(const TProxySettings&, std::stop_token)> ServerReachable;
    // The program's message box (SmsFrm when unbound).
    std::function<void(const QString&)> ShowOk;
};

class TSettingsFrm : public QDialog {
    Q_OBJECT
  public:
    explicit TSettingsFrm(QWidget* parent = nullptr);
    ~TSettingsFrm() override;

    // The device lists, filled at every showing, login and device change. Each list keeps
    // showing its device while that is still listed (by name and which of that name it is),
    // and shows the device in use when it is not.
    void SetDeviceLists(const QStringList& outputs, const QStringList& inputs);

    void FormShow();
    void CheckBox1Click();
    void ProxyTestBtnClick();
    void SettingOkBtnClick();
    // The proxy fields as they stand: the record, and the whole texts the file keeps.
    struct TProxyFields {
        TProxySettings record;
        std::string host, user, password;
    };
    TProxyFields ProxyFieldsFromControls() const;
    // The proxy record of the controls.
    TProxySettings ProxyFromControls() const { return ProxyFieldsFromControls().record; }
    // A proxy test is running.
    bool Testing() const { return fTesting; }

    TSettingsFrmHooks Hooks;
    Ui::TSettingsFrm* ui;
    // The remote-access kind when the window was shown (and after each OK that applied it).
    std::uint8_t ChangeRemoteType = 0;

  public slots:
    void done(int r) override;

  signals:
    // A proxy test has come back and its box has been shown.
    void ProxyTestDone(bool ok);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // holdWindow: every control but Cancel is held while it runs, not only the proxy's.
    void RunProxyTest(const TProxySettings& p, bool holdWindow, std::function<void(bool)> then);
    void EndProxyTest();
    // Stores the fields taken at OK (the ones tested), and closes the window.
    void StoreProxy(const TProxyFields& fields);
    void Say(const QString& text);
    void SetTesting(bool on, bool holdWindow = false);

    bool fTesting = false;
    // Cleared when the window goes, so that a test coming back late finds nobody.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
    // Counts the showings and closings: a test that comes back after its showing has ended is
    // not applied.
    int fShowing = 0;
    std::jthread fProxyTest;
};

extern TSettingsFrm* SettingsFrm;
