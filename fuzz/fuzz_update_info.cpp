// The updater's reading of what the server sends: the bytes as the version file (each item's
// section and its comparison) and as a downloaded file (the program checks and the digest
// check). No crash, and a refused file always says why.
#include "support/InetUpdater.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    TInetUpdater up;
    up.SetInfo(bytes);
    std::string sha;
    for (const char* section : {"Kalvo3", "TVUser", "LMUser"}) {
        up.FProductName = section;
        up.FIgnoreCase = section[0] != 'K';
        std::string url;
        up.CheckUpdate(url);
        if (section[0] == 'K') sha = up.Published().Sha256;
    }
    int fd = ::memfd_create("download", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        std::string why;
        if (!AcceptProgramFile(fd, bytes.size(), sha, why) && why.empty()) std::abort();
        why.clear();
        if (!AcceptRemoteFile(fd, up.Published().Version, why) && why.empty()) std::abort();
    }
    ::close(fd);
    return 0;
}
