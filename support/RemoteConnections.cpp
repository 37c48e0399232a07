/*
 * Builds the integration the holder's type selects and finds the folder the programs start from.
 * Both the default destructor and WaitRemoteWorkers rely on the integrations' own headers and
 * workers.
 */
#include "support/RemoteConnections.h"

#include "support/LightManager.h"
#include "support/RemoteWorker.h"
#include "support/TeamViewer.h"

TRemoteConnection::TRemoteConnection(std::uint8_t RemoteType, TRemoteWindow Handle,
                                     const std::string& id, const std::string& pass,
                                     const std::string& NoIP1, const std::string& NoIP2,
                                     const std::string& NoIPPort, bool startpart)
    : fRemoteType(RemoteType) {
    // A type other than 0 or 1 leaves both TV and LM empty.
    if (RemoteType == 0)
        TV = std::make_unique<TTeamViewer>(std::move(Handle), id, pass);
    else if (RemoteType == 1)
        LM = std::make_unique<TLightManager>(std::move(Handle), NoIP1, NoIP2, NoIPPort, id, pass,
                                             startpart);
}

// Defaulted here, where both integrations' types are complete, so the unique_ptr members can
// delete them.
TRemoteConnection::~TRemoteConnection() = default;

std::filesystem::path RemoteFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Failures land in ec and are never reported, so this function does not throw.
    std::filesystem::path base = folder.empty() ? std::filesystem::current_path(ec) : folder;
    return std::filesystem::absolute(base, ec);
}

void WaitRemoteWorkers() {
    TRemoteWorker::WaitAll();
}
