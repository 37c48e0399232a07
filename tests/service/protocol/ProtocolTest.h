#pragma once
// A test with its own stand-in agent server, the script addresses pointed at it, a recording
// message box and empty session data.
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "service/Chat.h"
#include "service/ClientUi.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "service/Transport.h"
#include "tests/service/protocol/AgentServer.h"

#include <gtest/gtest.h>

using namespace platform::literals;

// Windows-1251 bytes of a UTF-8 text (for expectations built at run time).
inline std::string Cp(const std::string& utf8) {
    return platform::Utf8ToCp1251(utf8);
}

class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A lost call record is logged: into the test's own folder, not where it runs.
        SetLogFileName(logDir.file("log.txt"));
        AgentScriptURL = server.AgentScript();
        ChatScriptURL = server.ChatScript();
        ProxySettings.set(TProxySettings{});
        SetTransportLimits(TransportLimits{});
        SetClientUi(&ui);
        AgentID.set("123456");
        ConnectionID.set("conn-1");
        ClientVersion.set("3.0.0.7");
        {
            std::lock_guard lock(ServicesLock);
            Services.clear();
            ServicesCount = 0;
        }
        ServerTimeShift = 0.0;
        MessagesLoading = false;
    }
    void TearDown() override {
        SetClientUi(nullptr);
        platform::SetClock(nullptr);
    }

    // The one request the server has seen since the last call (fails the test otherwise).
    agentserver::Request Only() {
        auto all = server.Requests();
        server.ClearRequests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? agentserver::Request{} : all.back();
    }

    std::vector<std::string> Events() {
        auto e = ui.Events();
        ui.ClearEvents();
        return e;
    }

    testsupport::TempDir logDir;
    agentserver::Server server;
    TRecordingUi ui;
};

inline std::string ShowOk(std::string_view cpText) {
    return "ShowOk:" + std::string(cpText);
}
inline std::string ShowMessage(std::string_view cpText) {
    return "ShowMessage:" + std::string(cpText);
}
