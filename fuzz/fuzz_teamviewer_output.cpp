#include "support/TeamViewer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The remote-control program's output, in whatever pieces the pipe gives it: what is taken
// never changes once taken, and a kept line is never longer than a line may be.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    TTeamViewerReader whole, pieces;
    whole.Feed(in);
    for (std::size_t at = 0; at < in.size(); at += 7)
        pieces.Feed(in.substr(at, 7));
    if (whole.ID() != pieces.ID() || whole.Password() != pieces.Password()) __builtin_trap();
    if (whole.ID().size() > TTeamViewerReader::kMaxLine) __builtin_trap();
    std::string id = whole.ID();
    whole.Feed("\nID 99999999999\nPASSWORD zzzz\n");
    if (!id.empty() && whole.ID() != id) __builtin_trap();
    return 0;
}
