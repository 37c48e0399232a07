// The user's proxy, a real tinyproxy with basic authentication: which requests take it, and
// that a wrong password fails.
#include "tests/service/protocol/ProtocolTest.h"

#include "service/Statistics.h"

#include <cstdlib>

namespace {

// Each test gets its own proxy that requires basic authentication with the user and password given
// here.
class ProxyTest : public ProtocolTest {
  protected:
    // Builds a proxy record pointing at the test proxy with authentication on. The password picks
    // a working or failing login, and use=false keeps every field but switches the record off.
    TProxySettings Settings(const std::string& password, bool use = true) {
        TProxySettings p;
        p.UseProxy = use;
        p.Host = "127.0.0.1";
        p.Port = proxy.Port();
        p.Authentication = true;
        p.User = "kalvo";
        p.Password = password;
        return p;
    }
    agentserver::Proxy proxy{"kalvo", "s3cret"};
};

TEST_F(ProxyTest, OnlyTheAgentScriptGoesThroughTheProxy) {
    ProxySettings.set(Settings("s3cret"));
    {
        std::lock_guard lock(ServicesLock);
        Services.resize(1);
        Services[0].IDSrvc = std::string(36, 'a');
    }
    // The editor holds text before the chat message is sent, so the one recorded event below shows
    // that the send emptied it.
    ui.SetEditorText("hello");
    EXPECT_EQ(GetLogoTitle("123456"), Cp("Зельвано"));
    EXPECT_TRUE(SendChatMessage(0, "p", "m"));
    FetchMessages();
    TCurlHttpClient http;
    TCallStatistic st(&http, "123456");
    st.start("654321", 0, "");
    EXPECT_TRUE(st.write());
    EXPECT_EQ(ConformRegistration("123456"), 0);

    auto requests = server.Requests();
    // One request for each of the five calls, whichever way each one went.
    ASSERT_EQ(requests.size(), 5u);
    // A non-empty via field marks a request that reached the server through the proxy.
    std::map<std::string, bool> viaProxy;
    for (auto& r : requests)
        viaProxy[r.keyword] = !r.via.empty();
    // Only requests to the agent script take the proxy. The chat script and the statistics post go
    // direct even with the proxy switched on.
    EXPECT_TRUE(viaProxy["GETLOGOTITLE"]);
    EXPECT_TRUE(viaProxy["CONFORMREGISTRATION"]);
    EXPECT_FALSE(viaProxy["SENDCHATMESSAGE"]);
    EXPECT_FALSE(viaProxy["GETCLIENTREFUSEMESSAGESNEW"]);
    EXPECT_FALSE(viaProxy["SENDSTATISTIC"]);
    EXPECT_TRUE(Events().size() == 1); // the editor emptied after sending
}

TEST_F(ProxyTest, AWrongPasswordFailsAndNothingArrives) {
    // The proxy refuses the login, so nothing reaches the server. GetLogoTitle returns empty and
    // shows the connection message.
    ProxySettings.set(Settings("wrong"));
    EXPECT_EQ(GetLogoTitle("123456"), "");
    EXPECT_EQ(Events(),
              std::vector<std::string>{ShowMessage("Ошибка соединения с сервером агента"_cp)});
    EXPECT_FALSE(UserAuth("demo", "demo"));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ProxyTest, ProxySwitchedOffOrWithoutHostGoesDirect) {
    // Switched off, the wrong password does not matter and the request goes direct. Switched on
    // with an empty Host, it goes direct as well.
    ProxySettings.set(Settings("wrong", false));
    EXPECT_EQ(GetLogoTitle("1"), Cp("Зельвано"));
    auto p = Settings("wrong");
    p.Host.clear();
    ProxySettings.set(p);
    EXPECT_EQ(GetLogoTitle("1"), Cp("Зельвано"));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].via, "");
    EXPECT_EQ(requests[1].via, "");
}

TEST_F(ProxyTest, NoProxyFromTheEnvironment) {
    // A dead port in every proxy variable: if any of them were read, the request would fail
    // instead of returning the title.
    std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, dead.c_str(), 1);
    EXPECT_EQ(GetLogoTitle("1"), Cp("Зельвано"));
    // Nor may a no-proxy list take a request away from the proxy the user chose.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The user's proxy is used even though no_proxy lists the server's address, as the non-empty
    // via of the second request shows.
    ProxySettings.set(Settings("s3cret"));
    EXPECT_EQ(GetLogoTitle("1"), Cp("Зельвано"));
    // Unset, so later tests in the process do not see these variables.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].via, "");
    EXPECT_NE(requests[1].via, "");
}

TEST_F(ProxyTest, RedirectsAreFollowedOnlyWithTheProxySettingsApplied) {
    agentserver::Reply moved;
    moved.redirect = "/redirected.txt";
    server.Set("GETLOGOTITLE", moved);
    // Direct, the redirect is not followed: the title is empty and the connection message is
    // shown.
    EXPECT_EQ(GetLogoTitle("1"), "");
    EXPECT_EQ(Events(),
              std::vector<std::string>{ShowMessage("Ошибка соединения с сервером агента"_cp)});
    ProxySettings.set(Settings("s3cret"));
    // Through the user's proxy the redirect is followed, and the redirected body is returned.
    EXPECT_EQ(GetLogoTitle("1"), "REDIRECTED\n");
    // Switched on without a host: direct, and still following.
    auto direct = Settings("s3cret");
    direct.Host.clear();
    ProxySettings.set(direct);
    EXPECT_EQ(GetLogoTitle("1"), "REDIRECTED\n");
    EXPECT_TRUE(Events().empty());
}

TEST_F(ProxyTest, ConnectionTestOfTheSettingsWindow) {
    // The root is given explicitly here, so the check does not depend on WebRootURL.
    std::string root = server.Root() + "/";
    EXPECT_TRUE(TestServerConnection(Settings("s3cret"), root));
    // The record is used whether or not it is switched on.
    EXPECT_FALSE(TestServerConnection(Settings("wrong", false), root));
    // The failed test shows the unknown-error box, not the connection message used by the
    // requests.
    EXPECT_EQ(Events(), std::vector<std::string>{ShowOk("Неизвестная ошибка"_cp)});
    // An empty record goes direct and succeeds. An unused port fails with the same unknown-error
    // box.
    EXPECT_TRUE(TestServerConnection(TProxySettings{}, root));
    EXPECT_FALSE(TestServerConnection(
        TProxySettings{}, "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/"));
    EXPECT_EQ(Events(), std::vector<std::string>{ShowOk("Неизвестная ошибка"_cp)});
    // The proxy's log holds a GET for the server's root in absolute form, so the successful test
    // did go through the proxy.
    EXPECT_NE(proxy.Log().find("GET http://127.0.0.1:" + std::to_string(server.Port()) + "/ "),
              std::string::npos);
}

// The settings window's test asks for the configured service's root (HTTPHOST), through
// the proxy; the built-in default root is not where it goes.
TEST_F(ProxyTest, ConnectionTestGoesToTheConfiguredRoot) {
    // WebRootURL is restored before any assertion runs, so later tests see the original root.
    const std::string saved = WebRootURL;
    WebRootURL = server.Root();
    EXPECT_TRUE(TestServerConnection(Settings("s3cret")));
    EXPECT_FALSE(TestServerConnection(Settings("wrong")));
    WebRootURL = saved;
    EXPECT_EQ(Events(), std::vector<std::string>{ShowOk("Неизвестная ошибка"_cp)});
    const std::string log = proxy.Log();
    EXPECT_NE(log.find("GET " + server.Root() + "/ "), std::string::npos) << log;
    // Only the configured root was asked for; the default root never appears in the proxy's log.
    EXPECT_EQ(log.find(std::string(kDefaultWebRoot)), std::string::npos) << log;
}

} // namespace
