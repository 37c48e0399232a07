#pragma once
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/SIP.h"
#include "tests/support/TestSupport.h"
#include "windows/U_Main.h"

#include <cstdint>
#include <memory>

namespace mainwintest {

// The call's audio of a main window made by a test on free ports, as every test's peers are.
// The program's own port may be held by another program on this machine, whose peers then
// send there from the announced host: their media would lock this window's call.
inline std::uint16_t MoveCallAudioToFreePorts(TMainFrm& main) {
    const std::uint16_t audio = testsupport::FreePortPair();
    main.RTCP.reset();
    main.RTP = std::make_unique<TRTPClient>(audio);
    main.RTCP = std::make_unique<TRTCPClient>(main.RTP.get());
    main.Calls.SetRTP(main.RTP.get());
    main.Calls.SetRTCP(main.RTCP.get());
    main.SIP->SetLocal("", audio, main.PCMA->codecType());
    return audio;
}

} // namespace mainwintest
