// The login window against the stand-in agent server: what is sent, what is kept and stored,
// what the user is told, and the window's own controls.
#include "platform/CodePage.h"
#include "service/ClientUi.h"
#include "service/CriptString.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "windows/QtClientUi.h"
#include "windows/U_Login.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

using namespace platform::literals;

namespace {

// Expected texts are compared in CP1251, the encoding the window puts into the request and into
// LoginID and UserPassword.
std::string Cp(const std::string& utf8) {
    return platform::Utf8ToCp1251(utf8);
}

// The form an OK box takes in the recording ui's event list: the prefix, then the CP1251 text.
std::string ShowOk(std::string_view cpText) {
    return "ShowOk:" + std::string(cpText);
}

const std::string kFill = ShowOk("Заполните поля авторизации"_cp);
const std::string kRefused = ShowOk("Неправильный пароль"_cp);

// What the stand-in accepts for any account: no services.
const std::string kAccepted =
    "CONFORMAUTH:\n\rAGENTID:654321\n\rCONNECTIONID:conn-9\n\rSERVICES:\n\rEND.";

std::string UserAuthText(const std::string& login, const std::string& password) {
    return "USERAUTH:\\n\\rLOGIN:" + login + "\\tPASSWORD:" + password + "\\v3.0.0.7\\n\\rEND.";
}

class LoginWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        OpenSettingsFile(fDir.path());
        SettingsIni->WriteString("general", "HTTPHOST", server.Root());
        WebRootURL = server.Root();
        AgentScriptURL = server.AgentScript();
        ChatScriptURL = server.ChatScript();
        ProxySettings.set(TProxySettings{});
        ClientVersion.set("3.0.0.7");
        LoginID.set("before");
        UserPassword.set("before-pw");
        SetClientUi(&ui);
        frm = std::make_unique<TLoginFrm>();
        LoginFrm = frm.get();
        frm->Hooks.Ic = [this](int n, const QIcon&) { calls.push_back("Ic:" + std::to_string(n)); };
        frm->Hooks.Terminate = [this] { calls.push_back("Terminate"); };
        frm->Hooks.OpenURL = [this](const QUrl& url) {
            calls.push_back("OpenURL:" + url.toString().toStdString());
        };
    }
    void TearDown() override {
        // The window goes first, while the ui and the settings file it was made against are still
        // in place.
        frm.reset();
        SetClientUi(nullptr);
        CloseSettingsFile();
    }

    QLineEdit* LogEd() { return frm->LoginFrame1->LogEd; }
    QLineEdit* PassEd() { return frm->LoginFrame1->PassEd; }
    void Type(const QString& login, const QString& password) {
        LogEd()->setText(login);
        PassEd()->setText(password);
    }
    // The click lands at (3, 3), inside the button.
    void ClickLogin() { QTest::mouseClick(frm->LoginBtn, Qt::LeftButton, {}, QPoint(3, 3)); }
    std::vector<std::string> Keywords() {
        std::vector<std::string> out;
        for (const auto& r : server.Requests())
            out.push_back(r.keyword);
        return out;
    }
    // The [login] section as the file holds it.
    std::vector<std::string> LoginSection() {
        std::vector<std::string> out;
        for (const char* key : {"ShowLoginForm", "Password", "OskelID"})
            out.push_back(SettingsIni->ReadString("login", key, "<missing>"));
        return out;
    }

    testsupport::TempDir fDir;
    agentserver::Server server;
    TRecordingUi ui;
    std::unique_ptr<TLoginFrm> frm;
    std::vector<std::string> calls;
};

TEST_F(LoginWindow, MadeHiddenFramelessOnTopWithTheSecretBoxMasked) {
    EXPECT_FALSE(frm->isVisible());
    EXPECT_TRUE(frm->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(frm->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(frm->size(), QSize(270, 155));
    EXPECT_EQ(PassEd()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(frm->LoginFrame1->WindowsCheck->isEnabled());
    EXPECT_EQ(frm->LoginFrame1->WindowsCheckLabel->text(),
              QStringLiteral("Запускать вместе с Windows"));

    // Placed at creation where the floating window was last closed.
    SettingsIni->WriteInteger("button", "top", 30);
    SettingsIni->WriteInteger("button", "left", 40);
    TLoginFrm placed;
    EXPECT_EQ(placed.pos(), QPoint(40, 30));
}

struct EmptyCase {
    const char* name;
    const char* login;
    const char* password;
};

// gtest prints only the case name for a parameter.
void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.name;
}

class EmptyFields : public LoginWindow, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyFields, AskToFillThemAndSendNothing) {
    frm->show();
    Type(QString::fromUtf8(GetParam().login), QString::fromUtf8(GetParam().password));
    ClickLogin();
    // The check comes before anything is sent: one ask-to-fill box, no request, the window stays
    // and LoginID keeps its earlier value.
    EXPECT_EQ(ui.Events(), std::vector<std::string>{kFill});
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(frm->isVisible());
    EXPECT_EQ(LoginID.get(), "before");
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Login, EmptyFields,
                         ::testing::Values(EmptyCase{"LoginEmpty", "", "demo"},
                                           EmptyCase{"PasswordEmpty", "demo", ""},
                                           EmptyCase{"BothEmpty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RememberCase {
    const char* name;
    bool remember;
    int scramblerKey; // 0: the built-in key
};

void PrintTo(const RememberCase& c, std::ostream* os) {
    *os << c.name;
}

class GoodLogin : public LoginWindow, public ::testing::WithParamInterface<RememberCase> {};

TEST_P(GoodLogin, KeepsTheCredentialsAndStoresThemScrambledOnlyWhenAsked) {
    const RememberCase& c = GetParam();
    server.Set("USERAUTH", kAccepted);
    // Only a non-zero key is written, so the 0 cases use the key the program falls back on.
    if (c.scramblerKey) SettingsIni->WriteInteger("login", "ScramblerKey", c.scramblerKey);
    // Earlier values fill the [login] section, so NotRemembered can show they are left alone and
    // the remembered cases can show they are replaced.
    SettingsIni->WriteString("login", "Password", "earlier-password");
    SettingsIni->WriteString("login", "OskelID", "earlier-id");
    SettingsIni->WriteBool("login", "ShowLoginForm", true);
    const auto before = LoginSection();

    frm->show();
    const QString login = QStringLiteral("клиент-7"), password = QStringLiteral("пароль ё");
    Type(login, password);
    frm->LoginFrame1->PassCheck->setChecked(c.remember);
    ClickLogin();

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one USERAUTH goes out, with the Cyrillic login and password as typed, converted to
    // CP1251.
    EXPECT_EQ(requests[0].text, UserAuthText(Cp("клиент-7"), Cp("пароль ё")));
    EXPECT_TRUE(ui.Events().empty());
    EXPECT_FALSE(frm->isVisible());
    EXPECT_EQ(frm->result(), QDialog::Accepted);
    EXPECT_EQ(LoginID.get(), Cp("клиент-7"));
    EXPECT_EQ(UserPassword.get(), Cp("пароль ё"));

    // Without the box ticked the credentials live only in memory: the section must read exactly as
    // before.
    if (!c.remember) {
        EXPECT_EQ(LoginSection(), before);
        return;
    }
    // The default true makes a missing key fail the check, not only a stored true.
    EXPECT_FALSE(SettingsIni->ReadBool("login", "ShowLoginForm", true));
    // The stored forms must decrypt with the key read back from the file; under the own key 4660
    // the default-constructed key must not recover the password, which shows the own key was the
    // one used.
    const TScramblerKey key = LoadScramblerKey(*SettingsIni);
    const std::string storedPassword = SettingsIni->ReadString("login", "Password", "");
    const std::string storedId = SettingsIni->ReadString("login", "OskelID", "");
    EXPECT_EQ(Decrypt(storedPassword, key), Cp("пароль ё"));
    EXPECT_EQ(Decrypt(storedId, key), Cp("клиент-7"));
    if (c.scramblerKey) {
        EXPECT_NE(Decrypt(storedPassword, TScramblerKey{}), Cp("пароль ё"));
    }

    // Only the scrambled forms reach the file, and the file stays the user's own.
    const std::string file = testsupport::ReadFile(SettingsIni->FileName());
    // Neither the plain password nor the earlier stored one may remain in the file text.
    EXPECT_EQ(file.find(Cp("пароль ё")), std::string::npos);
    EXPECT_EQ(file.find("earlier-password"), std::string::npos);
    // Masked to the permission bits, the file must grant exactly read and write to its owner and
    // nothing to group or others.
    EXPECT_EQ(std::filesystem::status(SettingsIni->FileName()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Login, GoodLogin,
                         ::testing::Values(RememberCase{"Remembered", true, 0},
                                           RememberCase{"RememberedUnderOwnKey", true, 4660},
                                           RememberCase{"NotRemembered", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginWindow, RefusedLoginKeepsTheWindowOpenWithTheTextsAsTyped) {
    const auto before = LoginSection();
    frm->show();
    Type(QStringLiteral("demo"), QStringLiteral("wrong"));
    frm->LoginFrame1->PassCheck->setChecked(true);
    ClickLogin();

    EXPECT_EQ(Keywords(), std::vector<std::string>{"USERAUTH"});
    EXPECT_EQ(ui.Events(), std::vector<std::string>{kRefused});
    EXPECT_TRUE(frm->isVisible());
    EXPECT_EQ(LogEd()->text(), QStringLiteral("demo"));
    EXPECT_EQ(PassEd()->text(), QStringLiteral("wrong"));
    EXPECT_EQ(LoginID.get(), "before");
    EXPECT_EQ(UserPassword.get(), "before-pw");
    EXPECT_EQ(LoginSection(), before);
}

TEST_F(LoginWindow, ModalShowingEndsOnlyWithTheLoginTheServerAccepts) {
    bool stillOpenAfterRefusal = false;
    // A zero-delay single shot runs once the modal loop of ShowModal below is serving events, so
    // both clicks happen while the window is shown modally.
    QTimer::singleShot(0, frm.get(), [&] {
        Type(QStringLiteral("demo"), QStringLiteral("wrong"));
        ClickLogin();
        // Read between the two clicks: the refusal must leave the window open.
        stillOpenAfterRefusal = frm->isVisible();
        PassEd()->setText(QStringLiteral("demo"));
        ClickLogin();
    });
    // Only a guard against a hang: a window still open then fails the test.
    QTimer guard;
    guard.setSingleShot(true);
    // After 30 s the window is closed as rejected, so ShowModal returns false and the test fails
    // instead of hanging.
    QObject::connect(&guard, &QTimer::timeout, frm.get(), [&] { frm->done(QDialog::Rejected); });
    guard.start(30000);

    // ShowModal must return true only after the second, accepted login; both attempts reach the
    // server, and only the first shows a box.
    EXPECT_TRUE(frm->ShowModal());
    EXPECT_TRUE(stillOpenAfterRefusal);
    EXPECT_EQ(Keywords(), (std::vector<std::string>{"USERAUTH", "USERAUTH"}));
    EXPECT_EQ(ui.Events(), std::vector<std::string>{kRefused});
    EXPECT_EQ(LoginID.get(), "demo");
    EXPECT_EQ(AgentID.get(), "123456");
}

enum class Box { Login, Password };
// What a key press in a box is expected to lead to: nothing at all, the ask-to-fill box, or a sent
// login that hides the window.
enum class Outcome { Nothing, AskToFill, LoggedIn };

struct EnterCase {
    const char* name;
    Box box;
    Qt::Key key;
    const char* login;
    const char* password;
    Outcome outcome;
};

void PrintTo(const EnterCase& c, std::ostream* os) {
    *os << c.name;
}

class EnterKey : public LoginWindow, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(EnterKey, InABoxWithTextClicksTheLoginButton) {
    const EnterCase& c = GetParam();
    frm->show();
    Type(QString::fromUtf8(c.login), QString::fromUtf8(c.password));
    // The key goes to one box only; the table pairs Return and Enter with either box.
    QTest::keyClick(c.box == Box::Login ? LogEd() : PassEd(), c.key);

    switch (c.outcome) {
    case Outcome::Nothing:
        EXPECT_TRUE(ui.Events().empty());
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_TRUE(frm->isVisible());
        break;
    case Outcome::AskToFill:
        EXPECT_EQ(ui.Events(), std::vector<std::string>{kFill});
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_TRUE(frm->isVisible());
        break;
    case Outcome::LoggedIn:
        EXPECT_EQ(Keywords(), std::vector<std::string>{"USERAUTH"});
        EXPECT_FALSE(frm->isVisible());
        EXPECT_EQ(frm->result(), QDialog::Accepted);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Login, EnterKey,
    ::testing::Values(
        EnterCase{"LoginBoxBothFilled", Box::Login, Qt::Key_Return, "demo", "demo",
                  Outcome::LoggedIn},
        EnterCase{"PasswordBoxBothFilled", Box::Password, Qt::Key_Enter, "demo", "demo",
                  Outcome::LoggedIn},
        // The key looks at its own box only; the click then checks both.
        EnterCase{"LoginBoxPasswordEmpty", Box::Login, Qt::Key_Return, "demo", "",
                  Outcome::AskToFill},
        EnterCase{"PasswordBoxLoginEmpty", Box::Password, Qt::Key_Return, "", "demo",
                  Outcome::AskToFill},
        EnterCase{"EmptyLoginBox", Box::Login, Qt::Key_Return, "", "demo", Outcome::Nothing},
        EnterCase{"EmptyPasswordBox", Box::Password, Qt::Key_Enter, "demo", "", Outcome::Nothing},
        EnterCase{"EscapeDoesNotClose", Box::Password, Qt::Key_Escape, "demo", "demo",
                  Outcome::Nothing}),
    [](const auto& info) { return std::string(info.param.name); });

// Parameterised by the mouse button used for every click.
class RememberLabel : public LoginWindow, public ::testing::WithParamInterface<Qt::MouseButton> {};

TEST_P(RememberLabel, AnyButtonTogglesTheBoxAndTheOtherLabelNothing) {
    frm->show();
    QCheckBox* box = frm->LoginFrame1->PassCheck;
    QLabel* label = frm->LoginFrame1->PassCheckLabel;
    // The box starts unticked, so the two clicks must tick it and then untick it.
    ASSERT_FALSE(box->isChecked());
    QTest::mouseClick(label, GetParam(), {}, QPoint(3, 3));
    EXPECT_TRUE(box->isChecked());
    QTest::mouseClick(label, GetParam(), {}, QPoint(3, 3));
    EXPECT_FALSE(box->isChecked());

    // The Windows box is disabled, so neither its label nor the box itself may change it, and
    // these clicks must not touch the remember box either.
    QTest::mouseClick(frm->LoginFrame1->WindowsCheckLabel, GetParam(), {}, QPoint(3, 3));
    QTest::mouseClick(frm->LoginFrame1->WindowsCheck, GetParam(), {}, QPoint(5, 5));
    EXPECT_FALSE(frm->LoginFrame1->WindowsCheck->isChecked());
    EXPECT_FALSE(box->isChecked());
}

INSTANTIATE_TEST_SUITE_P(Login, RememberLabel,
                         ::testing::Values(Qt::LeftButton, Qt::RightButton, Qt::MiddleButton));

struct UrlCase {
    const char* name;
    std::optional<std::string> stored; // [login] URL, nothing: missing
    const char* opened;                // nullptr: refused
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.name;
}

class RecoveryLink : public LoginWindow, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(RecoveryLink, OpensOnlyWebAddresses) {
    const UrlCase& c = GetParam();
    // Missing deletes the key outright rather than storing an empty value, which is a separate
    // case.
    if (c.stored)
        SettingsIni->WriteString("login", "URL", *c.stored);
    else
        SettingsIni->DeleteKey("login", "URL");
    frm->show();
    QTest::mouseClick(frm->LoginFrame1->sLabel2, Qt::LeftButton, {}, QPoint(3, 3));
    std::vector<std::string> want;
    if (c.opened) {
        std::string opened = c.opened;
        if (opened.starts_with("/")) opened.insert(0, server.Root());
        want.push_back("OpenURL:" + opened);
    }
    // A refused address leaves calls empty: the browser hook must not be called at all.
    EXPECT_EQ(calls, want);
}

// Only http and https addresses with a host are opened; the built-in default web root is replaced
// by the configured host.
INSTANTIATE_TEST_SUITE_P(
    Login, RecoveryLink,
    ::testing::Values(
        UrlCase{"Http", "http://127.0.0.1:9/forget", "http://127.0.0.1:9/forget"},
        // The built-in default: the recovery page of the configured web host.
        UrlCase{"BuiltInDefault", std::string(kDefaultWebRoot) + "/forget", "/forget"},
        UrlCase{"Https", "https://help.example.invalid/forget?id=1",
                "https://help.example.invalid/forget?id=1"},
        // Missing: the recovery page of the service's web host.
        UrlCase{"Missing", std::nullopt, "/forget"}, UrlCase{"File", "file:///etc/passwd", nullptr},
        UrlCase{"Javascript", "javascript:alert(1)", nullptr}, UrlCase{"Empty", "", nullptr},
        UrlCase{"BarePath", "/forget", nullptr}, UrlCase{"NoHost", "http:///forget", nullptr},
        UrlCase{"FileWithHost", "file://localhost/etc/passwd", nullptr},
        UrlCase{"OtherScheme", "smb://host/share", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginWindow, CloseButtonRemovesTheIconThenEndsTheProgram) {
    frm->show();
    QTest::mouseClick(frm->SpeedButton4, Qt::LeftButton);
    // The icon is removed through hook Ic with 2 before Terminate, and no request is sent.
    EXPECT_EQ(calls, (std::vector<std::string>{"Ic:2", "Terminate"}));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(LoginWindow, UnboundEndLeavesTheModalShowingAndTheEventLoop) {
    // With no Terminate hook, the close button must itself end the modal showing and the
    // application's event loop.
    frm->Hooks.Terminate = nullptr;
    bool shown = true;
    // The outer shot starts ShowModal inside exec; the inner one, queued just before, fires once
    // the modal loop runs and clicks the close button there.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] { QTest::mouseClick(frm->SpeedButton4, Qt::LeftButton); });
        shown = frm->ShowModal();
    });
    // exec must return 0 and ShowModal must return false; only the icon call is recorded.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(shown);
    EXPECT_EQ(calls, std::vector<std::string>{"Ic:2"});
}

void SendMouse(QWidget* w, QEvent::Type type, QPoint local, QPoint global, Qt::MouseButton button) {
    // Press and move hold the button and release holds none; a move event names no button of its
    // own, as Qt expects for moves.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent e(type, local, global, type == QEvent::MouseMove ? Qt::NoButton : button, held,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

TEST_F(LoginWindow, DragByTheTitleStopsAtTheScreensEdges) {
    frm->move(100, 100);
    frm->show();
    QLabel* title = frm->TitleLb;
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint start = title->mapToGlobal(QPoint(5, 5));

    SendMouse(title, QEvent::MouseButtonPress, {5, 5}, start, Qt::LeftButton);
    SendMouse(title, QEvent::MouseMove, {5, 5}, start + QPoint(7, 9), Qt::LeftButton);
    // The window follows the cursor: a move of (7, 9) from (100, 100) gives (107, 109).
    EXPECT_EQ(frm->pos(), QPoint(107, 109));
    SendMouse(title, QEvent::MouseMove, {5, 5}, start + QPoint(10000, 10000), Qt::LeftButton);
    // A far move stops at the available area: its right edge minus the width 270 and its bottom
    // minus the height 155.
    EXPECT_EQ(frm->pos(), QPoint(work.x() + work.width() - 270, work.y() + work.height() - 155));
    SendMouse(title, QEvent::MouseMove, {5, 5}, start - QPoint(10000, 10000), Qt::LeftButton);
    EXPECT_EQ(frm->pos(), work.topLeft());
    // After the release, moves no longer drag the window.
    SendMouse(title, QEvent::MouseButtonRelease, {5, 5}, start, Qt::LeftButton);
    SendMouse(title, QEvent::MouseMove, {5, 5}, start + QPoint(50, 50), Qt::LeftButton);
    EXPECT_EQ(frm->pos(), work.topLeft());

    // The right button does not start a drag.
    SendMouse(title, QEvent::MouseButtonPress, {5, 5}, start, Qt::RightButton);
    SendMouse(title, QEvent::MouseMove, {5, 5}, start + QPoint(50, 50), Qt::RightButton);
    EXPECT_EQ(frm->pos(), work.topLeft());
}

} // namespace
