#pragma once
// The first remote-control program. It is started as our child with its standard output a
// pipe to us, and reports itself in lines "ID <identifier>" and "PASSWORD <password>"
// (UTF-8, LF-ended, a trailing CR dropped, in any order, possibly repeated). The first
// identifier of at least 10 characters and the first password of at least 3 count; the pipe
// is read to its end so that the program never dies of a closed pipe. The password is shown
// in the main window only; the identifier goes to the agent server.
#include "support/RemoteConnections.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class TRemoteWorker;

// Takes the program's output apart, whatever pieces it comes in.
class TTeamViewerReader {
  public:
    // Longer lines are not the program's reports: they are dropped whole.
    static constexpr std::size_t kMaxLine = 4096;
    static constexpr std::size_t kMinID = 10;
    static constexpr std::size_t kMinPassword = 3;

    void Feed(std::string_view bytes);
    bool Complete() const { return !fID.empty() && !fPassword.empty(); }
    const std::string& ID() const { return fID; }
    const std::string& Password() const { return fPassword; }

  private:
    void Line(std::string_view line);
    std::string fLine;
    bool fOverlong = false;
    std::string fID, fPassword;
};

class TTeamViewer {
  public:
    TTeamViewer(TRemoteWindow Handle, const std::string& id, const std::string& pass);
    virtual ~TTeamViewer();
    TTeamViewer(const TTeamViewer&) = delete;
    TTeamViewer& operator=(const TTeamViewer&) = delete;

    // Written on the GUI thread just before the remote-access event (UTF-8).
    std::string FID;
    std::string FPassword;

  private:
    TRemoteWindow fHandle;
    // Read and written on the GUI thread only: false once the object is gone, so that a
    // hand-over already queued does nothing.
    std::shared_ptr<bool> fAlive;
    std::unique_ptr<TRemoteWorker> fWorker;
};

// Where the program lives under the folder (the working directory when empty).
std::filesystem::path TeamViewerProgram(const std::filesystem::path& folder);
