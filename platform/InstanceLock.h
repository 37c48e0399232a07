#pragma once
// One running copy of the program per user. The first copy holds a lock file in the user's
// runtime folder and serves a local channel beside it; a later copy finds the lock held,
// asks the running copy to show itself and leaves. Nothing is killed.
#include "platform/LocalChannel.h"
#include "platform/UniqueFd.h"

#include <functional>
#include <string>

namespace platform {

class InstanceLock {
  public:
    enum class Result {
        First,       // this is the only copy; the lock is held until this object goes
        OtherShown,  // another copy runs and was asked to show itself: the caller leaves
        OtherSilent, // another copy holds the lock but could not be reached: leave too
        Failed,      // no lock could be taken (see error); the caller may run on
    };

    // The lock is `name`.lock and the channel `name`.sock in `folder` (normally RuntimeDir()).
    InstanceLock(std::string folder, std::string name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock, or asks the copy that holds it to show itself. As the first copy,
    // `onShow` runs on the channel's own thread at every later start.
    Result Acquire(std::function<void()> onShow, std::string& error);

    std::string LockPath() const { return fFolder + "/" + fName + ".lock"; }
    std::string SocketPath() const { return fFolder + "/" + fName + ".sock"; }

  private:
    std::string fFolder;
    std::string fName;
    UniqueFd fLock;
    LocalChannelServer fChannel;
};

// The request a later start sends to the running copy.
inline constexpr std::string_view kShowYourself = "SHOW";

} // namespace platform
