#pragma once
// The main window's call handling with every hook bound to a recorder: each hook call is one
// line ("frames 2", "btn 4", "status <text>", ...), in order, and the floating window's call
// frame follows the views the way the frames would.
#include "windows/U_MainCalls.h"

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

struct THookRecorder {
    std::vector<std::string> lines;
    int floatingView = -2;

    void Bind(TMainCalls& calls) {
        auto& h = calls.Hooks;
        h.SetFrameViewBoth = [this](int v) {
            floatingView = v;
            add("frames " + std::to_string(v));
        };
        h.FloatingCallState = [this] { return floatingView; };
        h.SetStatusText = [this](const QString& t) { add("status " + t.toStdString()); };
        h.SetCallBtnView = [this](int v) {
            floatingView = v;
            add("btn " + std::to_string(v));
        };
        h.CallBtnEnabled = [this](bool e) { add(e ? "enabled 1" : "enabled 0"); };
        h.DelayBarPosition = [this](int p) { add("delay " + std::to_string(p)); };
        h.ShowIncomingCall = [this] { add("incoming show"); };
        h.CloseIncomingCall = [this] { add("incoming close"); };
        h.SetCallerInfo = [this](const QString& fio, const QString& org) {
            add("caller " + fio.toStdString() + "|" + org.toStdString());
        };
        h.ShowOk = [this](const QString& t) { add("ok " + t.toStdString()); };
        h.SetDeviceLists = [this](const QStringList& outs, const QStringList& ins) {
            add("lists " + outs.join(',').toStdString() + "/" + ins.join(',').toStdString());
        };
        h.ConnectTimerEnabled = [this](bool e) { add(e ? "connect on" : "connect off"); };
        h.MessTimerEnabled = [this](bool e) { add(e ? "mess on" : "mess off"); };
    }
    void add(std::string line) { lines.push_back(std::move(line)); }
    // Index of the first line equal to line at or after from; -1 when none.
    int Find(const std::string& line, int from = 0) const {
        for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<int>(i);
        return -1;
    }
    std::string Joined() const {
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
};
