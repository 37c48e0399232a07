// The received SIP stream, cut at a place the input chooses, through the framer and into the
// user agent's handling of each message (with nothing sent anywhere).
#include "telephony/SIP.h"

#include "platform/Errors.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
class Sink : public TSIPClient {
  public:
    Sink() {
        fDomain = "127.0.0.1";
        fReceived = "127.0.0.1";
        fCallID = "call@127.0.0.1";
        // As a login leaves them.
        fVia = "Via: SIP/2.0/TCP 127.0.0.1;rport;branch=z9hG4bK";
        fBranch = "0123456789ABCDEF0123456789ABCDEF";
        fFrom = "From: T <sip:1@127.0.0.1>;tag=1\r\n";
        fContact = "Contact: T <sip:1@127.0.0.1>\r\n";
        fURI = "sip:127.0.0.1";
        fTarget = "T <sip:1@127.0.0.1>";
        fExpires = "3600";
        fAccept = true;
        SetLocal("127.0.0.1", 15654, 0);
    }
    // The status line as the agent reads it, whatever else the message is.
    void Status(const std::string& head) {
        std::string saved = fHead;
        fHead = head;
        try {
            std::int32_t s = GetStatus();
            if (s < 100 || s > 699) __builtin_trap();
        } catch (const platform::SilentAbort&) {
        }
        fHead = saved;
    }
    void Prime(std::uint8_t step, std::uint8_t mode) {
        fStep = static_cast<TSIPStep>(step % 19);
        fMode = static_cast<TSIPMode>(mode % 4);
    }

  protected:
    void DoSend() override {
        // What would go out must still be one message: no line may end early.
        TSIPFramer f;
        f.Add(fSend);
        TSIPFramer::Message m;
        if (!f.Next(m) || f.Pending() != 0) __builtin_trap();
        fSend.clear();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Where the stream is cut and the state the agent is in come from the input itself, so
    // that plain messages serve as seeds.
    std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum += data[i];
    std::size_t cut = sum % (size + 1);
    Sink sip;
    sip.Prime(static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(sum));
    TSIPFramer framer;
    TSIPFramer::Message m;
    for (const std::string& part : {in.substr(0, cut), in.substr(cut)}) {
        framer.Add(part);
        while (framer.Next(m)) {
            (void)GetHeaderOf(m.head, "Call-ID");
            (void)GetHeadersOf(m.head, "Via");
            sip.Status(m.head);
            try {
                sip.Deliver(m);
            } catch (const platform::SilentAbort&) {
            }
        }
    }
    return 0;
}
