// The message fetch reply: either every well-formed row is taken in (pieces that are no entry
// are only counted), or, for a reply with fewer blocks than services, the services stay
// exactly as they were.
#include "service/Chat.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses how many services there are and whether it is the first fetch.
    std::size_t count = data[0] % 4;
    bool loading = data[0] & 0x80;
    std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<service> services(count);
    for (std::size_t i = 0; i < count; ++i) {
        services[i].IDSrvc = std::string(36, static_cast<char>('a' + i));
        if (i % 2)
            services[i].mess = {
                TMess{"", "01.06.2026", "", "", "", false},
                TMess{"654321", "x", "01.06.2026 10:00:00", "2026-06-01 13:00:00",
                      std::string(36, '1'), false},
                TMess{"123456", "own", "01.06.2026 11:00:00", "", std::string(36, '2'), false}};
    }
    TFetchContext ctx{"123456", 46174.5, 0.125, loading};
    std::vector<std::size_t> drops;
    BuildFetchRequest(services, drops, ctx);
    std::vector<service> before = services;
    std::size_t skipped = 0;
    auto wrote = ApplyFetchReply(reply, services, drops, ctx, &skipped);
    if (!wrote && skipped != 0) std::abort();
    for (std::size_t i = 0; i < count; ++i) {
        if (!wrote) {
            if (services[i].mess != before[i].mess || services[i].UnSeenMess) std::abort();
            continue;
        }
        for (const TMess& m : services[i].mess) {
            if (m.Name.empty()) {
                if (m.Text.size() != 10) std::abort();
            } else if (m.Name.size() != 6 || m.IDmess.size() != 36 ||
                       (!m.STime.empty() && m.STime.size() != 19)) {
                std::abort();
            }
            if (loading && m.UnRead) std::abort();
        }
    }
    return 0;
}
