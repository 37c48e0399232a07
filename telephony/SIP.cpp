// The SIP user agent: what each operation sends and how each received message moves the
// call through its steps.
#include "telephony/SIP.h"

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"

#include <algorithm>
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

// Steps in which an outgoing INVITE waits for its final answer.
bool Calling(TSIPStep s) {
    return StepIn(s, {csINVITE, csAUTH, csTRYING, csRINGING, csCANCEL});
}

// Counts the handling of a message handed over by the receive thread, which must not be
// waited for from inside it.
struct HandOff {
    int& depth;
    explicit HandOff(int& d) : depth(d) { ++depth; }
    ~HandOff() { --depth; }
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;
};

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
    std::uint32_t addr = BeginLogin(AUsername, ADomain, AUserID, APassword);
    Open();
    Connect(fReceived, fServerPort);
    StartLogin(addr);
}

void TCustomSIPClient::Login(const std::string& AUsername, const std::string& ADomain,
                             const std::string& AUserID, const std::string& APassword,
                             TConnectedSocket& Connected) {
    std::uint32_t addr = BeginLogin(AUsername, ADomain, AUserID, APassword);
    Adopt(Connected.Release());
    StartLogin(addr);
}

std::uint32_t TCustomSIPClient::BeginLogin(const std::string& AUsername, const std::string& ADomain,
                                           const std::string& AUserID,
                                           const std::string& APassword) {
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
    return addr;
}

void TCustomSIPClient::StartLogin(std::uint32_t addr) {
    {
        // A server that stops reading must not hold the GUI thread for ever in a send.
        timeval tv{SendTimeoutMs / 1000, (SendTimeoutMs % 1000) * 1000};
        TSocketHandle::Use use(fSocket);
        ::setsockopt(use.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Each message is written whole; holding a small one back for the peer's delayed
        // acknowledgement only makes an ACK, BYE or reply 40 ms late.
        int one = 1;
        ::setsockopt(use.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        if (::getsockname(use.fd, reinterpret_cast<sockaddr*>(&me), &len) == 0)
            fConnAddr = AddressToText(me.sin_addr.s_addr);
    }
    if (!fLocalSDP.empty()) BuildLocalSDP();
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
    fRoute = {};
    fAbandoned.clear();
    fAcks.clear();
    fStep = csNONE;
    fMode = smLOGIN;
    fAuthSent = fCallAbandoned = fUserCancelled = false;
    SetStep(csREGISTER);
    fURI = "sip:" + fDomain;
    fTarget = fName + " <sip:" + fUserID + "@" + fDomain + ">";
    SendRequest("REGISTER", fTarget, "", "");
}

void TCustomSIPClient::ReceiveLoop(std::stop_token st) {
    TSIPFramer framer;
    platform::MainThread& gui = platform::GetMainThread();
    while (!st.stop_requested()) {
        int failure = 0;
        std::string data = Read(&failure);
        // Closed, failed or dead: a dead connection reads empty at once for ever, so the loop
        // ends here instead of spinning; the next Login starts a new one. Unless we closed it
        // ourselves, the owner hears of it at once.
        if (data.empty()) {
            if (st.stop_requested()) return;
            std::int32_t code = failure == 0 ? errClosed : SocketErrorCode(failure);
            gui.send([this, code] { LostFromThread(code); }, st);
            return;
        }
        framer.Add(data);
        TSIPFramer::Message m;
        for (;;) {
            std::size_t lineEnds = framer.LineEnds();
            bool whole = framer.Next(m);
            CountPongs(framer.LineEnds() - lineEnds);
            if (!whole) break;
            if (!gui.send([this, m] { Deliver(m); }, st)) return;
            if (st.stop_requested()) return;
        }
    }
}

void TCustomSIPClient::LostFromThread(std::int32_t Code) {
    HandOff depth(fHandOffDepth);
    if (Opened()) ConnectionLost(Code);
}

void TCustomSIPClient::ConnectionLost(std::int32_t Code) {
    bool inCall =
        StepIn(fStep, {csRINGING, csCANCEL, csONLINE, csSENDBYE, csRECVINVITE, csCALLACCEPTED}) ||
        (fMode == smCALL && StepIn(fStep, {csINVITE, csAUTH, csTRYING}));
    fError = Code;
    fRegistered = false;
    fCallAbandoned = false;
    fAbandoned.clear();
    fSession = nullptr;
    StopThread();
    TCustomTCPClient::Close();
    DoError();
    if (inCall) DoStop();
    SetStep(csNONE);
}

void TCustomSIPClient::Deliver(const TSIPFramer::Message& msg) {
    HandOff depth(fHandOffDepth);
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
    std::int32_t failed = 0;
    {
        TSocketHandle::Use use(fSocket);
        std::size_t done = 0;
        while (done < fSend.size() && failed == 0) {
            ssize_t n = ::send(use.fd, fSend.data() + done, fSend.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0) {
                failed = errSend;
            } else if (errno != EINTR) {
                // A reset, a broken pipe, or the send time-out (EAGAIN) with part of the
                // message possibly on the stream: nothing more can be framed on it.
                failed = SocketErrorCode(errno);
            }
        }
    }
    if (failed != 0) {
        ConnectionLost(failed);
        RaiseError(failed);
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
    if (fCallAbandoned) {
        // The last attempt was hung up and its final answer has not come yet: it is kept by
        // its Call-ID, so that the answer is still acknowledged (or a 2xx ended) from now on.
        fAbandoned.push_back({fCallID, fFrom, fURI, fTarget, fBranch, fSequence, false});
        if (fAbandoned.size() > kKeptCalls) fAbandoned.erase(fAbandoned.begin());
    }
    fPhone = LineSafe(APhoneNumber);
    if (fPhone.find('@') != std::string::npos)
        fURI = StartsWith(fPhone, "sip:") ? fPhone : "sip:" + fPhone;
    else
        fURI = "sip:" + fPhone + "@" + fDomain;
    fFrom = MakeFromLine();
    fTarget = "<" + fURI + ">";
    fTagged.clear();
    fRoute = {};
    fCallID = NewGUIDHex() + "@" + fDomain;
    fCallInfo = MakeCallInfo(fPhone + fUserID);
    fAuthSent = fCallAbandoned = fUserCancelled = false;
    SetStep(csINVITE);
    fMode = smCALL;
    fRemoteSDP.clear();
    fCallType = ctOUT;
    BeginCallMedia(fLocalCodec);
    SendRequest("INVITE",
                fTarget + "\r\nCall-Info: " + fCallInfo + "\r\nX-ServiceID : " +
                    LineSafe(fXServiceID) + "\r\nX-Host : " + LineSafe(fXHost),
                fCall.SDP, "Content-Type: application/sdp\r\n");
}

void TCustomSIPClient::Cancel() {
    fUserCancelled = true;
    switch (fStep) {
    case csNONE:
    case csREGISTER:
        SetStep(csCANCELED);
        DoStop();
        break;
    case csINVITE:
        // A CANCEL may only follow a provisional reply: it goes out with the first one. The
        // call is kept by its Call-ID, so that its answers are dealt with also after the user
        // has dialled again.
        fAbandoned.push_back({fCallID, fFrom, fURI, fTarget, fBranch, fSequence});
        if (fAbandoned.size() > kKeptCalls) fAbandoned.erase(fAbandoned.begin());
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
            SendBye();
        }
        break;
    case csRECVINVITE:
        // The caller must not be left ringing: its INVITE gets a final answer first.
        if (TSession* s = fSession) {
            if (!s->Answered) s->AnswerInvite("480 Temporarily Unavailable", false);
            s->Release();
        }
        DoStop();
        // Back to idle, or no next call could come in and the user could not dial.
        SetStep(csREGISTERED);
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
    // An INVITE without a description gets our offer in the 200: its ACK brings the answer.
    if (fRemoteSDP.empty()) AwaitAckAnswer(CSeqNumberOf(fSession->InviteCSeq));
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
            SDPReply("200 OK", fLocalSDP);
        } catch (...) {
            fHead = saved;
            throw;
        }
        fHead = saved;
        return;
    }
    bool response = StartsWith(fHead, "SIP/2.0 ");
    // What is neither a response nor a request cannot be answered: the owner's OnRecv has
    // logged it, and it is dropped.
    if (!response && !IsRequestHead(fHead)) return;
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
        std::uint32_t status = ParseNumber(9);
        // A repeated 2xx means our ACK was lost: the same ACK goes again, for as long as the
        // 2xx comes.
        if (status >= 200 && status < 300 && ResponseMethod() == "INVITE") {
            for (const auto& [callId, ack] : fAcks)
                if (callId == id) {
                    fSend = ack;
                    DoSend();
                    return;
                }
        }
        if (RecvAbandoned(id, static_cast<std::int32_t>(status))) return;
        // A response that belongs to no transaction of ours is dropped; replying to a
        // response would only start an exchange of replies.
        if (id == fCallID) RecvStatus();
        return;
    }
    if (id == fCallID) {
        if (StartsWith(fHead, "BYE ")) {
            Reply("200 OK");
            if (fStep == csONLINE) {
                SetStep(csRECVBYE);
                DoStop();
            }
        } else if (StartsWith(fHead, "ACK ")) {
            // An ACK is never answered.
            if (fMode == smCALL && fStep == csONLINE) TakeAckAnswer();
        } else if (fMode != smCALL || fStep != csONLINE) {
            // The registration's Call-ID or that of a call that has ended: no dialog of ours
            // stands behind it, and a 200 would make the peer believe in a call.
            Reply("481 Call/Transaction Does Not Exist");
        } else {
            AnswerInDialog();
        }
        return;
    }
    RecvNewRequest();
}

void TCustomSIPClient::AnswerInDialog() {
    // A request left without a final answer is sent again and again, and the peer ends the
    // call when its transaction times out.
    switch (InDialogAnswer(fHead)) {
    case TInDialogAnswer::Offer:
        AnswerOffer(nullptr);
        break;
    case TInDialogAnswer::Ok:
        Reply("200 OK");
        break;
    case TInDialogAnswer::NotImplemented:
        Reply("501 Not Implemented");
        break;
    }
}

TInDialogAnswer InDialogAnswer(std::string_view head) {
    if (StartsWith(head, "INVITE ") || StartsWith(head, "UPDATE ")) return TInDialogAnswer::Offer;
    // OPTIONS never comes here: it is answered with our description as it arrives.
    if (StartsWith(head, "INFO ") || StartsWith(head, "NOTIFY ")) return TInDialogAnswer::Ok;
    return TInDialogAnswer::NotImplemented;
}

void TCustomSIPClient::AnswerOffer(TSession* session) {
    auto send = [&](const std::string& status, bool description) {
        if (session && description)
            session->SendSDPReply(status);
        else if (session)
            session->SendReply(status);
        else if (description)
            SDPReply(status, fCall.SDP);
        else
            Reply(status);
    };
    bool update = StartsWith(fHead, "UPDATE ");
    // Our offer in the 200 to a re-INVITE without one waits for its answer in the ACK: a new
    // offer or INVITE now would cross it (RFC 3311 5.2, RFC 3261 14.2).
    // Our 200 is never repeated, so an ACK lost on the way would hold every later offer off
    // for the rest of the call; past a transaction's whole lifetime it is not awaited any more.
    if (fOfferInAnswer && platform::GetTickCount() - fOfferTick >= kAckWaitMs)
        fOfferInAnswer = false;
    if (fOfferInAnswer && !(update && fData.empty())) {
        send("491 Request Pending", false);
        return;
    }
    if (fData.empty()) {
        // An UPDATE without a body changes nothing in the media; a re-INVITE without one asks
        // for our offer, and its ACK brings the answer.
        if (update) {
            send("200 OK", false);
            return;
        }
        SetCallDirection(TDirection::SendRecv, false);
        send("200 OK", true);
        AwaitAckAnswer(CSeqNumber());
        return;
    }
    auto audio = ParseAudio(fData);
    // The call's codec goes on or nothing does: the audio path cannot change it mid-call.
    if (!audio || !audio->Carries(fCall.Codec == 0 ? kPayloadGSM : kPayloadPCMA)) {
        send("488 Not Acceptable Here", false);
        return;
    }
    fRemoteSDP = fData;
    SetCallDirection(AnswerDirection(audio->Direction), audio->Port == 0);
    send("200 OK", true);
    DoRenegotiate();
}

std::string TCustomSIPClient::CSeqNumberOf(const std::string& CSeq) {
    return CSeq.substr(0, CSeq.find_first_of(" \t"));
}

std::string TCustomSIPClient::CSeqNumber() const {
    return CSeqNumberOf(GetHeader("CSeq"));
}

void TCustomSIPClient::AwaitAckAnswer(const std::string& CSeq) {
    fOfferInAnswer = true;
    fOfferCSeq = CSeq;
    fOfferTick = platform::GetTickCount();
}

void TCustomSIPClient::TakeAckAnswer() {
    // Only the ACK of that 200 answers; the ACK of a refused INVITE in between does not.
    if (!fOfferInAnswer || CSeqNumber() != fOfferCSeq) return;
    fOfferInAnswer = false;
    auto audio = ParseAudio(fData);
    // An answer without the call's codec cannot be refused any more: the media stay as they
    // were.
    if (!audio || !audio->Carries(fCall.Codec == 0 ? kPayloadGSM : kPayloadPCMA)) return;
    fRemoteSDP = fData;
    DoRenegotiate();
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
        // Inside a dialog that is over and gone (a call ended since): no new call comes of it.
        if (GetHeader("To").find(";tag=") != std::string::npos) {
            Reply("481 Call/Transaction Does Not Exist");
            return;
        }
        std::string id = GetHeader("Call-ID");
        bool ours =
            id == fRegCallID ||
            std::any_of(fAcks.begin(), fAcks.end(), [&](const auto& a) { return a.first == id; }) ||
            std::any_of(fAbandoned.begin(), fAbandoned.end(),
                        [&](const TAbandoned& a) { return a.CallID == id; });
        if (ours) {
            Reply("481 Call/Transaction Does Not Exist");
            return;
        }
        if (fAccept && StepIn(fStep, {csREGISTERED, csCANCELED, csRECVBYE, csRECVCANCEL})) {
            auto owned = std::make_unique<TSession>(*this, platform::GetTickCount());
            TSession* s = fSessions.Add(std::move(owned));
            fSession = s;
            s->Start();
            if (s->Refused()) {
                fSession = nullptr;
                fSessions.Remove(s);
            }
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

TDialogRoute TCustomSIPClient::AnswerRoute() const {
    // The caller's side takes the Record-Route entries in reverse (RFC 3261 12.1.2).
    TDialogRoute route;
    route.Set = RouteEntries(GetHeadersOf(fHead, "Record-Route"));
    std::reverse(route.Set.begin(), route.Set.end());
    if (!route.Set.empty()) route.Target = AddressURI(GetHeader("Contact"));
    return route;
}

void TCustomSIPClient::KeepAck(const std::string& CallID) {
    fAcks.emplace_back(CallID, fSend);
    if (fAcks.size() > kKeptCalls) fAcks.erase(fAcks.begin());
}

void TCustomSIPClient::AckAnswer() {
    fRequest = "ACK";
    fSend = Compose("ACK", fRoute.RequestURI(fURI), fBranch, fFrom, fTagged, fCallID, fSequence,
                    fRoute.Lines(), "", "");
    KeepAck(fCallID);
    DoSend();
}

void TCustomSIPClient::SendBye() {
    fBranch = NewGUIDHex();
    ++fSequence;
    fRequest = "BYE";
    fSend = Compose("BYE", fRoute.RequestURI(fURI), fBranch, fFrom, fTagged, fCallID, fSequence,
                    fRoute.Lines(), Standard(), "");
    DoSend();
}

bool TCustomSIPClient::AbandonedCallOpen() const {
    return fCallAbandoned || !fAbandoned.empty();
}

bool TCustomSIPClient::RecvAbandoned(const std::string& id, std::int32_t status) {
    auto it = std::find_if(fAbandoned.begin(), fAbandoned.end(),
                           [&](const TAbandoned& a) { return a.CallID == id; });
    if (it == fAbandoned.end()) return false;
    if (status < 100 || status > 699) return true;
    std::string method = ResponseMethod();
    if (method == "BYE") {
        if (status >= 200) fAbandoned.erase(it);
        return true;
    }
    if (method != "INVITE") return true; // the answer to its CANCEL
    TAbandoned a = *it;
    std::string to = GetHeader("To");
    if (status < 200) {
        if (it->CancelPending && !it->Ended) {
            it->CancelPending = false;
            fSend = Compose("CANCEL", a.URI, a.Branch, a.From, a.Target, a.CallID, a.Sequence, "",
                            "", "");
            DoSend();
        }
        return true;
    }
    if (a.Ended) return true;
    if (status >= 300) {
        // Refused, or ended by the CANCEL: acknowledged in the INVITE's transaction, and over.
        fAbandoned.erase(it);
        fSend = Compose("ACK", a.URI, a.Branch, a.From, to, a.CallID, a.Sequence, "", "", "");
        DoSend();
        return true;
    }
    // Answered after all: the call stands at the far side, so it is acknowledged and ended
    // at once, along the route its answer gave; it is kept until the BYE is answered.
    it->Ended = true;
    TDialogRoute route = AnswerRoute();
    std::string uri = route.RequestURI(a.URI);
    fSend = Compose("ACK", uri, a.Branch, a.From, to, a.CallID, a.Sequence, route.Lines(), "", "");
    KeepAck(a.CallID);
    DoSend();
    // The BYE counts on in the kept call's own dialog: the counter belongs to the call being
    // made now, whose ACK and CANCEL must repeat its INVITE's number.
    fSend = Compose("BYE", uri, NewGUIDHex(), a.From, to, a.CallID, a.Sequence + 1, route.Lines(),
                    Standard(), "");
    DoSend();
    return true;
}

void TCustomSIPClient::Unregistered() {
    fRegistered = false;
    SetStep(csNONE);
    Close();
}

void TCustomSIPClient::RecvStatus() {
    std::string to = GetHeader("To");
    fTagged = to.empty() ? fTarget : to;
    std::int32_t status = GetStatus();
    std::string method = ResponseMethod();
    bool toInvite = method == "INVITE";
    // Every success of our INVITE establishes the call as 200 does (RFC 3261 13.2.2.4).
    if (toInvite && status > 200 && status < 300) status = 200;
    bool challenge = status == 401 || status == 407;
    auto statusLine = [&] {
        std::size_t end = fHead.find('\r');
        return fHead.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    };

    // Any final answer to our BYE ends the call: a 481 or 408 says the far side has no call
    // left either. Nothing else answers the BYE, and a BYE's answer means nothing else.
    if (method == "BYE") {
        if (status >= 200 && fStep == csSENDBYE) {
            DoStop();
            SetStep(csREGISTERED);
        }
        return;
    }
    if (method == "CANCEL") return; // the INVITE's own final answer follows

    bool answersChallenge =
        challenge && !fAuthSent && StepIn(fStep, {csREGISTER, csINVITE, csTRYING});

    // The unregistration is no call and no login: whatever refuses it, a second challenge
    // too, ends it as its 200 would, and the log-out goes on without a word to the user.
    if (method == "REGISTER" && fMode == smLOGOUT && status >= 300 && !answersChallenge) {
        Unregistered();
        return;
    }

    // A login that the server turns down ends unregistered, whatever the refusal.
    if (method == "REGISTER" && fMode == smLOGIN && status >= 300 && !challenge && status != 403 &&
        status != 406 && StepIn(fStep, {csREGISTER, csAUTH, csTRYING})) {
        fErrMsg = statusLine();
        SetStep(csERROR);
        DoStop();
        return;
    }

    if (toInvite && fCallAbandoned) {
        if (status >= 200 && status < 300) {
            // The answer crossed our CANCEL: the call stands at the far side, so it is
            // acknowledged and ended at once.
            fCallAbandoned = false;
            fRoute = AnswerRoute();
            AckAnswer();
            SendBye();
            if (fStep == csCANCEL) {
                SetStep(csCANCELED);
                DoStop();
            }
            return;
        }
        if (status >= 300) {
            // A refusal that crossed the user's hang-up: the attempt is over already, so the
            // refusal is acknowledged and nothing more. By now the user may even have an
            // incoming call ringing, which it must leave alone.
            fCallAbandoned = false;
            SendAck();
            if (fStep == csCANCEL) {
                SetStep(csCANCELED);
                DoStop();
            }
            return;
        }
    }

    // Every final refusal of an INVITE is acknowledged, once, before anything else happens
    // (a challenge that is answered is acknowledged by the answer itself).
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
        // Only a call still waiting for its answer: after the hang-up the crossing final
        // answer is merely acknowledged, so media started now would never be stopped.
        if (fMode == smCALL && !fCallAbandoned &&
            StepIn(fStep, {csINVITE, csAUTH, csTRYING, csRINGING}) && fRemoteSDP.empty() &&
            !fData.empty())
            DoStart();
        return;
    case 200:
        if (StepIn(fStep, {csREGISTER, csINVITE, csAUTH, csTRYING, csRINGING})) {
            switch (fMode) {
            case smLOGIN:
                SetStep(csREGISTERED);
                DoOpen();
                break;
            case smCALL: {
                fRoute = AnswerRoute();
                // The 2xx's description is the answer, also after a 183 brought another.
                bool renegotiate = false;
                if (fRemoteSDP.empty()) {
                    DoStart();
                } else if (!fData.empty() && fData != fRemoteSDP) {
                    fRemoteSDP = fData;
                    renegotiate = true;
                }
                SetStep(csONLINE);
                AckAnswer();
                if (renegotiate) DoRenegotiate();
                break;
            }
            case smLOGOUT:
                Unregistered();
                break;
            case smRECV:
                break;
            }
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
    case 404:
    case 484:
    case 488:
        SetStep(csUNAVAILABLE);
        return;
    case 487:
    case 491:
        // Ended at the far side or on the way, also where we sent no CANCEL: the attempt is
        // over either way.
        if ((status == 487 && StepIn(fStep, {csTRYING, csCANCEL})) ||
            (status == 491 && fStep == csINVITE) || (toInvite && Calling(fStep))) {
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
        // Any other final answer ends the attempt too, or it would wait for ever.
        if (toInvite && status >= 300 && Calling(fStep)) {
            if (fStep == csCANCEL) {
                SetStep(csCANCELED);
                DoStop();
            } else {
                SetStep(csUNAVAILABLE);
            }
        }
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
void TCustomSIPClient::DoError() {}
void TCustomSIPClient::DoRenegotiate() {}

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
void TSIPClient::DoError() {
    TCustomSIPClient::DoError();
    if (OnError) OnError(*this);
}
void TSIPClient::DoRenegotiate() {
    TCustomSIPClient::DoRenegotiate();
    if (OnRenegotiate) OnRenegotiate(*this);
}
