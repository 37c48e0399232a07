// The SIP user agent: what each operation sends and how each received message moves the
// call through its steps.
#include "telephony/SIP.h"

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"

#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

using namespace platform::literals;

namespace {

const std::string kCRLF = "\r\n";

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool StepIn(TSIPStep s, std::initializer_list<TSIPStep> list) {
    for (TSIPStep x : list)
        if (s == x) return true;
    return false;
}

} // namespace

const char* SIPStepName(TSIPStep step) {
    static const char* const names[] = {
        "csNONE",        "csREGISTER",    "csREGISTERED",   "csINVITE",    "csAUTH",
        "csTRYING",      "csWRONG",       "csRINGING",      "csCANCEL",    "csCANCELED",
        "csUNAVAILABLE", "csERROR",       "csONLINE",       "csSENDBYE",   "csRECVBYE",
        "csRECVINVITE",  "csCALLREFUSED", "csCALLACCEPTED", "csRECVCANCEL"};
    auto i = static_cast<std::size_t>(step);
    return i < std::size(names) ? names[i] : "?";
}

TCustomSIPClient::TCustomSIPClient() {
    fSessionID = platform::GetTickCount();
}

TCustomSIPClient::~TCustomSIPClient() {
    fSession = nullptr;
    fSessions.Clear();
    try {
        TCustomSIPClient::Close();
    } catch (...) {
    }
    for (auto& t : fRetired)
        t->Stop();
}

std::string TCustomSIPClient::MakeFromLine() {
    return "From: " + fName + " <sip:" + fUserID + "@" + fDomain +
           ">;tag=" + std::to_string(platform::GetTickCount()) + kCRLF;
}

std::string TCustomSIPClient::MakeCallInfo(const std::string& Text) const {
    platform::DateTimeParts p = platform::DecodeDateTime(platform::Now());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%04d%02d%02d%02d%03d", p.day, p.month, p.year,
                  p.hour, p.minute, p.second, p.millisecond);
    return MD5Hex(Text + stamp);
}

// ---- connection and receive thread ----

void TCustomSIPClient::Login(const std::string& AUsername, const std::string& ADomain,
                             const std::string& AUserID, const std::string& APassword) {
    Close();
    fName = LineSafe(AUsername);
    fDomain = LineSafe(ADomain);
    fUserID = LineSafe(AUserID);
    fPasswd = APassword;
    fCallID = NewGUIDHex() + "@" + fDomain;
    fHead.clear();
    fOptions.clear();
    fData.clear();
    std::uint32_t addr = ResolveHost(fDomain);
    if (addr == kNoAddress) {
        Cancel();
        RaiseError(errSocket);
    }
    fReceived = AddressToText(addr);
    Open();
    Connect(fReceived, fServerPort);
    {
        // A server that stops reading must not hold the GUI thread for ever in a send.
        timeval tv{10, 0};
        TSocketHandle::Use use(fSocket);
        ::setsockopt(use.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Each message is written whole; holding a small one back for the peer's delayed
        // acknowledgement only makes an ACK, BYE or reply 40 ms late.
        int one = 1;
        ::setsockopt(use.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    fThread = std::make_unique<TWaitableThread>();
    fThread->Start([this](std::stop_token st) { ReceiveLoop(st); });
    fRemote = sockaddr_in{};
    fRemote.sin_family = AF_INET;
    fRemote.sin_addr.s_addr = addr;
    fRemote.sin_port = htons(fServerPort);
    fExpires = "3600";
    fVia = "Via: SIP/2.0/TCP " + fDomain + ";rport;branch=z9hG4bK";
    fFrom = MakeFromLine();
    fRegCallID = fCallID;
    fRegFrom = fFrom;
    fContact = "Contact: " + fName + " <sip:" + fUserID + "@" + fDomain + ">" + kCRLF;
    fRegistered = false;
    fTagged.clear();
    fStep = csNONE;
    fMode = smLOGIN;
    fAuthSent = fCancelPending = fCallAbandoned = false;
    SetStep(csREGISTER);
    fURI = "sip:" + fDomain;
    fTarget = fName + " <sip:" + fUserID + "@" + fDomain + ">";
    SendRequest("REGISTER", fTarget, "", "");
}

void TCustomSIPClient::ReceiveLoop(std::stop_token st) {
    TSIPFramer framer;
    platform::MainThread& gui = platform::GetMainThread();
    while (!st.stop_requested()) {
        std::string data = Read();
        // Closed, failed or dead: a dead connection reads empty at once for ever, so the loop
        // ends here instead of spinning; the next Login starts a new one.
        if (data.empty()) return;
        framer.Add(data);
        TSIPFramer::Message m;
        while (framer.Next(m)) {
            if (!gui.send([this, m] { Deliver(m); }, st)) return;
            if (st.stop_requested()) return;
        }
    }
}

void TCustomSIPClient::Deliver(const TSIPFramer::Message& msg) {
    struct Depth {
        int& d;
        explicit Depth(int& x) : d(x) { ++d; }
        ~Depth() { --d; }
    } depth(fHandOffDepth);
    if (StartsWith(msg.head, "OPTIONS ")) {
        fOptions = msg.head;
        fData = msg.head + kCRLF + msg.body;
    } else {
        fHead = msg.head;
        fData = msg.body;
    }
    DoRecv();
}

void TCustomSIPClient::StopThread() {
    // Joined threads first: a thread retired while it waited for us has ended by now or ends
    // as soon as our task returns.
    if (fHandOffDepth == 0) {
        for (auto& t : fRetired)
            t->Stop();
        fRetired.clear();
    }
    if (!fThread) return;
    fThread->RequestStop();
    fSocket.shutdown();
    if (fHandOffDepth > 0) {
        // The thread is waiting for the message we are handling now: it cannot end before we
        // return, so it is joined later instead of waited for here.
        fRetired.push_back(std::move(fThread));
        return;
    }
    WaitThread(*fThread, kCloseWaitMs, [this] { fSocket.shutdown(); });
    fThread.reset();
}

void TCustomSIPClient::Close() {
    if (fRegistered) {
        // An unregistration that cannot be sent must not keep the connection open.
        try {
            Logout();
        } catch (const platform::SilentAbort&) {
        }
    }
    StopThread();
    TCustomTCPClient::Close();
}

void TCustomSIPClient::DoSend() {
    if (!Opened()) RaiseError(errNotOpen);
    TSocketHandle::Use use(fSocket);
    std::size_t done = 0;
    while (done < fSend.size()) {
        ssize_t n = ::send(use.fd, fSend.data() + done, fSend.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) RaiseError(errSend);
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNRESET || err == EPIPE) return;
        RaiseError(SocketErrorCode(err));
    }
    fSend.clear();
}

// ---- operations ----

void TCustomSIPClient::Logout() {
    if (!fRegistered) return;
    fExpires = "0";
    SetStep(csREGISTER);
    fURI = "sip:" + fDomain;
    fTarget = fName + " <sip:" + fUserID + "@" + fDomain + ">";
    fMode = smLOGOUT;
    fAuthSent = false;
    fCallID = fRegCallID;
    fFrom = fRegFrom;
    SendRequest("REGISTER", fTarget, "", "");
}

void TCustomSIPClient::Dial(const std::string& APhoneNumber) {
    if (!StepIn(fStep, {csREGISTERED, csCANCELED, csRECVBYE})) return;
    fPhone = LineSafe(APhoneNumber);
    if (fPhone.find('@') != std::string::npos)
        fURI = StartsWith(fPhone, "sip:") ? fPhone : "sip:" + fPhone;
    else
        fURI = "sip:" + fPhone + "@" + fDomain;
    fFrom = MakeFromLine();
    fTarget = "<" + fURI + ">";
    fTagged.clear();
    fCallID = NewGUIDHex() + "@" + fDomain;
    fCallInfo = MakeCallInfo(fPhone + fUserID);
    fAuthSent = fCancelPending = fCallAbandoned = false;
    SetStep(csINVITE);
    fMode = smCALL;
    fRemoteSDP.clear();
    fCallType = ctOUT;
    SendRequest("INVITE",
                fTarget + "\r\nCall-Info: " + fCallInfo + "\r\nX-ServiceID : " +
                    LineSafe(fXServiceID) + "\r\nX-Host : " + LineSafe(fXHost),
                fLocalSDP, "Content-Type: application/sdp\r\n");
}

void TCustomSIPClient::Cancel() {
    switch (fStep) {
    case csNONE:
    case csREGISTER:
        SetStep(csCANCELED);
        DoStop();
        break;
    case csINVITE:
        // A CANCEL may only follow a provisional reply: it goes out with the first one.
        fCancelPending = fCallAbandoned = true;
        SetStep(csCANCELED);
        DoStop();
        break;
    case csREGISTERED:
        Logout();
        break;
    case csAUTH:
    case csTRYING:
    case csRINGING:
        if (fMode == smCALL) fCallAbandoned = true;
        SetStep(csCANCEL);
        Request("CANCEL", fTarget, "", "");
        break;
    case csUNAVAILABLE:
    case csCALLREFUSED:
    case csRECVCANCEL:
        SetStep(csREGISTERED);
        break;
    case csONLINE:
        SetStep(csSENDBYE);
        if (fMode == smRECV) {
            if (fSession) fSession->ExecRequest("BYE");
        } else {
            SendRequest("BYE", fTagged, "", "");
        }
        break;
    case csRECVINVITE:
        // The caller must not be left ringing: its INVITE gets a final answer first.
        if (TSession* s = fSession) {
            if (!s->Answered) s->AnswerInvite("480 Temporarily Unavailable", false);
            s->Release();
        }
        DoStop();
        break;
    default:
        DoStop();
        break;
    }
}

void TCustomSIPClient::AnswerCall() {
    if (fStep != csRECVINVITE || !fSession || fSession->Answered) return;
    SetStep(csCALLACCEPTED);
    if (!fSession) return;
    fSession->AnswerInvite("200 OK", true);
    fMode = smRECV;
    SetStep(csONLINE);
}

void TCustomSIPClient::RefuseCall() {
    if (fStep != csRECVINVITE || !fSession || fSession->Answered) return;
    SetStep(csCALLREFUSED);
    TSession* s = fSession;
    if (!s) return;
    s->AnswerInvite("480 Temporarily Unavailable", false);
    Cancel();
    // The refused call is over: its session goes with it.
    fSessions.Remove(s);
    if (fSession == s) fSession = nullptr;
}

// ---- received messages ----

void TCustomSIPClient::DoRecv() {
    if (StartsWith(fOptions, "OPTIONS ")) {
        std::string saved = fHead;
        fHead = fOptions;
        fOptions.clear();
        try {
            SDPReply("200 OK");
        } catch (...) {
            fHead = saved;
            throw;
        }
        fHead = saved;
        return;
    }
    bool response = StartsWith(fHead, "SIP/2.0 ");
    std::string id = GetHeader("Call-ID");
    TSession* s = nullptr;
    if (fSessions.FindSession(id, s)) {
        if (response)
            s->RecvStatus();
        else
            s->RecvRequest();
        return;
    }
    if (response) {
        if (id == fCallID)
            RecvStatus();
        else
            Reply("481 Call/Transaction Does Not Exist");
        return;
    }
    if (id == fCallID) {
        if (StartsWith(fHead, "INVITE ")) {
            SDPReply("200 OK");
        } else if (StartsWith(fHead, "BYE ")) {
            Reply("200 OK");
            if (fStep == csONLINE) {
                SetStep(csRECVBYE);
                DoStop();
            }
        }
        return;
    }
    RecvNewRequest();
}

void TCustomSIPClient::RecvNewRequest() {
    if (StartsWith(fHead, "MESSAGE ")) {
        Reply(std::string("200 ОК"_cp));
        if (EOnSipMessage) {
            std::u16string text;
            for (unsigned char c : fData)
                text += static_cast<char16_t>(platform::UnicodeFromCp1251(c));
            EOnSipMessage(text);
        }
        return;
    }
    if (StartsWith(fHead, "INVITE ")) {
        if (fAccept && StepIn(fStep, {csREGISTERED, csCANCELED, csRECVBYE, csRECVCANCEL})) {
            auto owned = std::make_unique<TSession>(*this, platform::GetTickCount());
            TSession* s = fSessions.Add(std::move(owned));
            fSession = s;
            s->Start();
        }
        return;
    }
    // An ACK is never answered.
    if (StartsWith(fHead, "ACK ")) return;
    Reply("481 Call/Transaction Does Not Exist");
}

std::string TCustomSIPClient::ResponseMethod() const {
    std::string cseq = GetHeader("CSeq");
    std::size_t i = 0;
    while (i < cseq.size() && (std::isdigit(static_cast<unsigned char>(cseq[i])) != 0))
        ++i;
    while (i < cseq.size() && (cseq[i] == ' ' || cseq[i] == '\t'))
        ++i;
    std::size_t end = cseq.find_first_of(" \t", i);
    return cseq.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

void TCustomSIPClient::SendAck() {
    Request("ACK", fTagged, "", "");
}

void TCustomSIPClient::RecvStatus() {
    std::string to = GetHeader("To");
    fTagged = to.empty() ? fTarget : to;
    std::int32_t status = GetStatus();
    bool toInvite = ResponseMethod() == "INVITE";
    bool challenge = status == 401 || status == 407;
    auto statusLine = [&] {
        std::size_t end = fHead.find('\r');
        return fHead.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    };

    if (toInvite && fCallAbandoned) {
        if (status < 200) {
            if (fCancelPending) {
                fCancelPending = false;
                Request("CANCEL", fTarget, "", "");
            }
            if (fStep == csCANCELED) return; // the user has hung up: nothing more to show
        } else if (status < 300) {
            // The answer crossed our CANCEL, or came before any provisional reply: the call
            // stands at the far side, so it is acknowledged and ended at once.
            fCallAbandoned = fCancelPending = false;
            SendAck();
            SendRequest("BYE", fTagged, "", "");
            if (fStep == csCANCEL) {
                SetStep(csCANCELED);
                DoStop();
            }
            return;
        } else {
            fCallAbandoned = fCancelPending = false;
        }
    }

    // Every final refusal of an INVITE is acknowledged, once, before anything else happens
    // (a challenge that is answered is acknowledged by the answer itself).
    bool answersChallenge =
        challenge && !fAuthSent && StepIn(fStep, {csREGISTER, csINVITE, csTRYING});
    if (toInvite && status >= 300 && !answersChallenge) SendAck();

    switch (status) {
    case 100:
        if (StepIn(fStep, {csREGISTER, csINVITE, csAUTH})) {
            SetStep(csTRYING);
            if (!fData.empty()) DoStart();
        }
        return;
    case 180:
    case 183:
        if (StepIn(fStep, {csINVITE, csAUTH, csTRYING})) {
            SetStep(csRINGING);
            if (fRemoteSDP.empty() && !fData.empty()) DoStart();
        }
        return;
    case 181:
    case 182:
    case 184:
    case 185:
    case 186:
    case 187:
    case 188:
    case 189:
        if (fRemoteSDP.empty() && !fData.empty()) DoStart();
        return;
    case 200:
        if (StepIn(fStep, {csREGISTER, csINVITE, csAUTH, csTRYING, csRINGING})) {
            switch (fMode) {
            case smLOGIN:
                SetStep(csREGISTERED);
                DoOpen();
                break;
            case smCALL:
                if (fRemoteSDP.empty()) DoStart();
                SetStep(csONLINE);
                SendAck();
                break;
            case smLOGOUT:
                fRegistered = false;
                SetStep(csNONE);
                Close();
                break;
            case smRECV:
                break;
            }
        } else if (fStep == csSENDBYE) {
            DoStop();
            SetStep(csREGISTERED);
        }
        return;
    case 401:
    case 407:
        if (fAuthSent && StepIn(fStep, {csAUTH, csTRYING, csRINGING})) {
            // Credentials already went out and were refused again: asking once more would
            // loop, waiting would hang; the attempt ends as a refusal.
            if (fMode == smCALL) {
                SetStep(csUNAVAILABLE);
            } else {
                SetStep(csWRONG);
                DoStop();
            }
        } else if (answersChallenge) {
            SetStep(csAUTH);
            Authorize();
        }
        return;
    case 403:
    case 406:
        fErrMsg = statusLine();
        if (fMode == smLOGIN) {
            SetStep(csWRONG);
            DoStop();
        } else {
            SetStep(csUNAVAILABLE);
        }
        return;
    case 404:
        if (fMode == smLOGOUT) {
            fRegistered = false;
            SetStep(csNONE);
            Close();
        } else {
            SetStep(csUNAVAILABLE);
        }
        return;
    case 408:
    case 480:
    case 486:
    case 503:
    case 603: {
        std::string agent = GetHeader("User-Agent");
        SetStep(csUNAVAILABLE);
        fUserAgent = agent;
        return;
    }
    case 484:
    case 488:
        SetStep(csUNAVAILABLE);
        return;
    case 487:
        if (StepIn(fStep, {csTRYING, csCANCEL})) {
            SetStep(csCANCELED);
            DoStop();
        }
        return;
    case 491:
        if (fStep == csINVITE) {
            SetStep(csCANCELED);
            DoStop();
        }
        return;
    case 500:
        fErrMsg = statusLine();
        SetStep(csERROR);
        DoStop();
        return;
    default:
        return;
    }
}

// ---- notifications ----

void TCustomSIPClient::DoOpen() {
    fRegistered = true;
}
void TCustomSIPClient::DoStart() {
    if (fStep != csCALLACCEPTED) fRemoteSDP = fData;
}
void TCustomSIPClient::DoStop() {}
void TCustomSIPClient::SetStep(TSIPStep Value) {
    fStep = Value;
}

TSIPClient::~TSIPClient() {
    // A registered client unregisters on its way out, as its owner is told.
    fSession = nullptr;
    fSessions.Clear();
    try {
        TSIPClient::Close();
    } catch (...) {
    }
}

void TSIPClient::Close() {
    if (Opened() && OnClose) OnClose(*this);
    TCustomSIPClient::Close();
}
void TSIPClient::DoRecv() {
    if (OnRecv) OnRecv(*this);
    TCustomSIPClient::DoRecv();
}
void TSIPClient::DoSend() {
    if (OnSend) OnSend(*this);
    TCustomSIPClient::DoSend();
}
void TSIPClient::DoOpen() {
    TCustomSIPClient::DoOpen();
    if (OnOpen) OnOpen(*this);
}
void TSIPClient::DoStart() {
    TCustomSIPClient::DoStart();
    if (OnStart) OnStart(*this);
}
void TSIPClient::DoStop() {
    TCustomSIPClient::DoStop();
    if (OnStop) OnStop(*this);
}
void TSIPClient::SetStep(TSIPStep Value) {
    TCustomSIPClient::SetStep(Value);
    if (OnStep) OnStep(*this);
}
