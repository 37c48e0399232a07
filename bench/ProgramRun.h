#pragma once
// The whole program as a user runs it, for the benchmarks that measure it: the stand-in
// service (scripts/standin) on free loopback ports, a display of its own (Xvfb), and the
// program in a folder of its own with the stored credentials of the demo account; the
// windows it shows there and a user's clicks on them, with the standard X tools.
#include "BenchProcess.h"
#include "service/CriptString.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct XWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

class ProgramRun {
  public:
    // Everything lives under dir; build is the folder whose bin/sipcall is the stand-in's
    // specialist; env goes to the stand-in and the program besides their own settings.
    ProgramRun(const std::string& dir, const std::string& build, std::vector<std::string> env = {})
        : fDir(dir), fBuild(build), fEnv(std::move(env)) {}
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ~ProgramRun() {
        Stop(fProgram);
        Stop(fXvfb, true);
        Stop(fStandin, true);
    }

    // The stand-in, up and answering; what went wrong on standard error.
    bool StartStandin() {
        const std::string http = std::to_string(FreePort()), sip = std::to_string(FreePort());
        const std::string rtp = std::to_string(FreePort() & 0xFFFE);
        fWeb = "http://127.0.0.1:" + http;
        fSipPort = sip;
        fStandin =
            Spawn({"bash", KALVO_SOURCE_DIR "/scripts/standin"}, fDir + "/standin.log",
                  With({Path(), "KALVO_STANDIN_HTTP_PORT=" + http, "KALVO_STANDIN_SIP_PORT=" + sip,
                        "KALVO_STANDIN_RTP_PORT=" + rtp, "KALVO_STANDIN_BUILD=" + fBuild,
                        "KALVO_STANDIN_DIR=" + StandinDir()}),
                  true);
        for (int i = 0; i < 300 && !std::filesystem::exists(StandinDir() + "/ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::filesystem::exists(StandinDir() + "/ready")) return true;
        std::fprintf(stderr, "the stand-in did not start: %s\n", (fDir + "/standin.log").c_str());
        return false;
    }

    // A display of its own; Xvfb names it through the pipe.
    bool StartDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        fXvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                       "-nolisten", "tcp"},
                      fDir + "/xvfb.log", {Path()}, true);
        close(fds[1]);
        char buf[16] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return false;
        }
        fDisplay = std::string(":") + std::to_string(std::atoi(buf));
        return true;
    }

    // The program in its folder, logged in at start with the demo account; settings adds
    // lines to [general] of its Oskel.ini.
    bool StartProgram(const std::string& settings = {}) {
        const std::string app = AppDir();
        std::filesystem::create_directories(app + "/run");
        chmod((app + "/run").c_str(), 0700);
        std::filesystem::copy_file(KALVO3_BINARY, app + "/kalvo3",
                                   std::filesystem::copy_options::overwrite_existing);
        TScramblerKey key;
        std::ofstream(app + "/Oskel.ini")
            << "[general]\n"
            << settings << "HTTPHOST=" << fWeb << "\nSipServer=127.0.0.1\nSipPort=" << fSipPort
            << "\nStunServer1=\nStunServer2=\nupdateURL=" << fWeb
            << "/distribs/updates.htm\n[login]\nShowLoginForm=0\nOskelID=" << Encrypt("demo", key)
            << "\nPassword=" << Encrypt("demo", key) << "\n";
        std::filesystem::current_path(app);
        fProgram = Spawn({app + "/kalvo3"}, fDir + "/kalvo3.log",
                         With({Path(), "DISPLAY=" + fDisplay, "XDG_RUNTIME_DIR=" + app + "/run",
                               "HOME=" + app, "QT_QPA_PLATFORM=xcb"}));
        return fProgram > 0;
    }
    bool ProgramRunning() const { return fProgram > 0 && waitpid(fProgram, nullptr, WNOHANG) == 0; }

    // The visible windows of the program now.
    std::vector<XWindow> Windows() const {
        std::vector<XWindow> found;
        std::istringstream ids(
            X({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(fProgram)}));
        for (std::string id; std::getline(ids, id);) {
            // An X error among the ids (a window gone meanwhile) would make xwininfo wait
            // for a click.
            if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
            XWindow w;
            w.id = id;
            std::string info = X({"xwininfo", "-id", id});
            auto field = [&](const std::string& name, int& to) {
                auto at = info.find(name + ":");
                if (at != std::string::npos) to = std::atoi(info.c_str() + at + name.size() + 1);
            };
            field("Absolute upper-left X", w.x);
            field("Absolute upper-left Y", w.y);
            field("Width", w.width);
            field("Height", w.height);
            found.push_back(w);
        }
        return found;
    }
    // A window that matches shows within the time; false when none does.
    template <class Match> bool WaitWindow(Match match, XWindow& w, int seconds = 30) const {
        for (int i = 0; i < seconds * 5; ++i) {
            for (const auto& one : Windows())
                if (match(one)) return w = one, true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    void Click(int x, int y) const {
        X({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    }

    pid_t Program() const { return fProgram; }
    std::string StandinDir() const { return fDir + "/standin"; }
    std::string AppDir() const { return fDir + "/app"; }
    std::string Display() const { return fDisplay; }
    static std::string Path() {
        return std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    }

  private:
    // The child's own settings, where the caller's of the same name replace them.
    std::vector<std::string> With(std::vector<std::string> own) const {
        for (const auto& e : fEnv) {
            auto key = e.substr(0, e.find('=') + 1);
            bool replaced = false;
            for (auto& o : own)
                if (o.compare(0, key.size(), key) == 0) o = e, replaced = true;
            if (!replaced) own.push_back(e);
        }
        return own;
    }
    std::string X(const std::vector<std::string>& argv) const {
        return Output(argv, fDir + "/x-tool.out", {Path(), "DISPLAY=" + fDisplay});
    }

    std::string fDir, fBuild;
    std::vector<std::string> fEnv;
    std::string fWeb, fSipPort, fDisplay;
    pid_t fStandin = -1, fXvfb = -1, fProgram = -1;
};

} // namespace bench
