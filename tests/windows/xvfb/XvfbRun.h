#pragma once
// Runs of the real program on a display of its own: an Xvfb server on a free display
// number, the windows a process shows there, screenshots as test artefacts and clicks of the
// user, all with the standard X tools. The server ends with the object.
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct XWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

class XvfbDisplay {
  public:
    explicit XvfbDisplay(int width = 1024, int height = 768);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return fPid > 0 && !fDisplay.empty(); }
    // ":N"
    const std::string& display() const { return fDisplay; }
    // The environment a program needs to show its windows here.
    std::map<std::string, std::string> Env() const;

    // The visible windows of process pid, waiting until at least `atLeast` show (or a hang
    // guard passes; then whatever there is).
    std::vector<XWindow> Windows(pid_t pid, std::size_t atLeast = 1);
    // Waits until the window shows more than one colour: mapped windows are painted a
    // moment later. False when it never does (a hang guard passes).
    bool WaitPainted(const XWindow& window);
    // The whole screen as a PNG file.
    bool Screenshot(const std::string& path);
    // A left click at a point of the screen.
    bool Click(int x, int y);

    // Runs an X tool against this display; what it wrote, and in ok whether it exited 0.
    std::string Run(const std::vector<std::string>& argv, bool* ok = nullptr);

  private:
    pid_t fPid = -1;
    std::string fDisplay;
};

// Where the tests put what a person may want to look at afterwards (screenshots).
std::string ArtefactDir();

} // namespace testsupport
