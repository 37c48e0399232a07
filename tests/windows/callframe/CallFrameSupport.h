#pragma once
// What the call-frame tests share: a stand-in agent server that the requests go to, and a
// recorder bound to every hook of a frame, which names each call in the order it came.
#include "ImageList.h"
#include "U_CallFrame.h"
#include "service/Chat.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "tests/service/protocol/AgentServer.h"

#include <QIcon>
#include <QImage>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace callframe {

// The index in `list` of the picture that `icon` shows; -1 when none does.
inline int IconIndex(const QIcon& icon, const TImageList& list) {
    const QImage shown = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    int found = -1;
    for (int i = 0; i < list.Count(); ++i) {
        if (list.Get(i).toImage().convertToFormat(QImage::Format_ARGB32) != shown) continue;
        if (found >= 0) return -1; // two pictures alike would make the answer meaningless
        found = i;
    }
    return found;
}

// Every hook call of a frame as "Name:argument".
struct Recorder {
    std::vector<std::string> calls;
    TCallFrameSip sip;

    void Bind(TCallFrame& f) {
        const TImageList icons = f.ImageList2;
        f.Hooks.Ic = [this, icons](int n, const QIcon& icon) {
            calls.push_back("Ic" + std::to_string(n) + ":" +
                            std::to_string(IconIndex(icon, icons)));
        };
        f.Hooks.SetCallBtnView = [this](int v) {
            calls.push_back("SetCallBtnView:" + std::to_string(v));
        };
        f.Hooks.DelayBar = [this](bool v) {
            calls.push_back(v ? "DelayBar:shown" : "DelayBar:hidden");
        };
        f.Hooks.CallTimeLb = [this](const QString& t) {
            calls.push_back("CallTimeLb:" + t.toStdString());
        };
        f.Hooks.MessBtn = [this](int p) { calls.push_back("MessBtn:" + std::to_string(p)); };
        f.Hooks.SIP = [this] { return sip; };
        f.Hooks.ShowUnseenService = [this](int i) {
            calls.push_back("ShowUnseenService:" + std::to_string(i));
        };
        f.Hooks.ButOnClick = [this](int i) { calls.push_back("ButOnClick:" + std::to_string(i)); };
        f.Hooks.CancelConnecting = [this] { calls.push_back("CancelConnecting"); };
        f.Hooks.ServicePopUp = [this](QPoint, bool right) {
            calls.push_back(right ? "ServicePopUp:right" : "ServicePopUp:left");
        };
    }
    std::vector<std::string> Take() {
        std::vector<std::string> c;
        c.swap(calls);
        return c;
    }
};

// Session data pointed at a stand-in agent server of the test's own.
class WithAgentServer : public ::testing::Test {
  protected:
    void SetUp() override {
        AgentScriptURL = server.AgentScript();
        ChatScriptURL = server.ChatScript();
        ProxySettings.set(TProxySettings{});
        AgentID.set("123456");
        ConnectionID.set("conn-1");
        PartnerPresence = 0;
        SetServices({});
    }
    void TearDown() override {
        SetServices({});
        platform::SetClock(nullptr);
    }

    static void SetServices(std::vector<service> s, int current = -1) {
        std::lock_guard lock(ServicesLock);
        Services = std::move(s);
        ServicesCount = static_cast<int>(Services.size());
        CurrentService = current;
    }

    // The presence states the agent server was told, in order.
    std::vector<std::string> PostedStates() {
        std::vector<std::string> states;
        for (const agentserver::Request& r : server.Requests()) {
            if (r.keyword != "SENDPARTNERSTATE") continue;
            const std::string head = "SENDPARTNERSTATE:" + std::string(kReqNL);
            const std::string tail = std::string(kReqTab) + "123456" + std::string(kReqEnd);
            if (r.text.rfind(head, 0) != 0 || r.text.size() < head.size() + tail.size() ||
                r.text.compare(r.text.size() - tail.size(), tail.size(), tail) != 0) {
                states.push_back("malformed:" + r.text);
                continue;
            }
            states.push_back(r.text.substr(head.size(), r.text.size() - head.size() - tail.size()));
        }
        server.ClearRequests();
        return states;
    }

    agentserver::Server server;
};

} // namespace callframe
