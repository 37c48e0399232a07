// The dialog of an incoming call and the list that routes messages to it.
#include "telephony/SIP.h"

#include <algorithm>
#include <optional>
#include <random>

namespace {
const std::string kCRLF = "\r\n";
bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
} // namespace

// ---- TSessionList ----

void TSessionList::Clear() {
    fItems.clear();
}

bool TSessionList::FindSession(const std::string& ID, TSession*& Session) const {
    for (const auto& s : fItems)
        if (s->CallID == ID) {
            Session = s.get();
            return true;
        }
    Session = nullptr;
    return false;
}

TSession* TSessionList::Add(std::unique_ptr<TSession> session) {
    fItems.push_back(std::move(session));
    return fItems.back().get();
}

void TSessionList::Remove(TSession* session) {
    auto it = std::find_if(fItems.begin(), fItems.end(),
                           [&](const auto& p) { return p.get() == session; });
    if (it == fItems.end()) return;
    auto keep = std::move(*it); // freed after it has left the list
    fItems.erase(it);
}

// ---- TSession ----

TSession::TSession(TCustomSIPClient& AOwner, std::uint32_t tick) : Owner(AOwner), Tag(tick) {}

void TSession::Start() {
    TCustomSIPClient& o = Owner;
    CallID = o.GetHeader("Call-ID");
    o.fCallInfo = o.GetHeader("Call-Info");
    o.fXServiceID = o.GetHeader("X-ServiceID");
    From = o.GetHeader("From") + kCRLF;
    Target = o.GetHeader("To") + ";tag=" + std::to_string(Tag) + kCRLF;
    Header = "From: " + From + "To: " + Target + "Call-ID: " + CallID + kCRLF +
             "Max-Forwards: 70\r\n" + "Expires: 3600\r\n" +
             "User-Agent: " + std::string(kUserAgent) + kCRLF;
    // What every final answer to this INVITE needs, kept now: the user answers later, and
    // other messages may have arrived by then.
    InviteVia = GetHeadersOf(o.fHead, "Via");
    InviteCSeq = o.GetHeader("CSeq");
    RecordRoute = GetHeadersOf(o.fHead, "Record-Route");
    // The answering side keeps the Record-Route entries in the order received (RFC 3261
    // 12.1.1); with none, the session's requests go to the caller's address as always.
    Route.Set = RouteEntries(RecordRoute);
    if (!Route.Set.empty()) Route.Target = AddressURI(o.GetHeader("Contact"));

    // The call speaks the codec of our settings when the caller offers it, else our other
    // one; an offer with neither is refused before anything rings, as a 200 would announce
    // a codec the caller cannot speak.
    std::uint8_t codec = o.fLocalCodec;
    std::optional<TAudioMedia> audio;
    if (!o.fData.empty()) {
        audio = ParseAudio(o.fData);
        auto offers = [&](std::uint8_t c) {
            return audio && audio->Carries(c == 0 ? kPayloadGSM : kPayloadPCMA);
        };
        if (!offers(codec)) codec = codec == 0 ? 1 : 0;
        if (!offers(codec)) {
            fRefused = true;
            AnswerInvite("488 Not Acceptable Here", false);
            return;
        }
    }
    o.BeginCallMedia(codec);
    if (audio) o.SetCallDirection(AnswerDirection(audio->Direction), audio->Port == 0);

    // The 180 carries our tag and so makes an early dialog, which needs our Contact.
    o.fSend = Build("180 RINGING", InviteVia, InviteCSeq, RecordRoute, false, o.fContact);
    o.DoSend();
    o.DoStart();

    std::string caller = From;
    std::size_t semi = caller.find(';');
    if (semi != std::string::npos) caller.erase(semi);
    if (caller.empty() || caller.back() != '>') caller += '>';
    o.fCaller = caller;

    std::string uri = From;
    std::size_t lt = uri.find('<');
    if (lt != std::string::npos) uri.erase(0, lt + 1);
    std::size_t gt = uri.find('>');
    if (gt != std::string::npos) uri.erase(gt);
    semi = uri.find(';');
    if (semi != std::string::npos) uri.erase(semi);
    URI = LineSafe(uri);

    o.fCallType = ctIN;
    o.SetStep(csRECVINVITE);
}

std::string TSession::Build(const std::string& Status, const std::vector<std::string>& via,
                            const std::string& cseq, const std::vector<std::string>& routes,
                            bool withSDP, const std::string& extra) const {
    std::string out = "SIP/2.0 " + Status + kCRLF;
    out +=
        "Via: " + (via.empty() ? std::string() : via[0]) + ";received=" + Owner.fReceived + kCRLF;
    for (std::size_t i = 1; i < via.size(); ++i)
        out += "Via: " + via[i] + kCRLF;
    for (const auto& r : routes)
        out += "Record-Route: " + r + kCRLF;
    out += Header + extra;
    if (!withSDP) return out + "CSeq: " + cseq + kCRLF + "Content-Length: 0\r\n\r\n";
    return out + "CSeq:" + cseq + kCRLF + Owner.fContact + "Content-Type: application/sdp\r\n" +
           "Content-Length: " + std::to_string(Owner.fCall.SDP.size()) + "\r\n\r\n" +
           Owner.fCall.SDP;
}

void TSession::SendReply(const std::string& Status) {
    Owner.fSend =
        Build(Status, GetHeadersOf(Owner.fHead, "Via"), Owner.GetHeader("CSeq"), {}, false);
    Owner.DoSend();
}

void TSession::SendRetryLater() {
    // RFC 3261 14.2 and RFC 3311 5.2: the peer tries again after a while of its own, so
    // that two sides that meet do not meet again at once.
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> seconds(0, 10);
    Owner.fSend = Build("500 Server Internal Error", GetHeadersOf(Owner.fHead, "Via"),
                        Owner.GetHeader("CSeq"), {}, false,
                        "Retry-After: " + std::to_string(seconds(pick)) + kCRLF);
    Owner.DoSend();
}

void TSession::SendSDPReply(const std::string& Status) {
    Owner.fSend =
        Build(Status, GetHeadersOf(Owner.fHead, "Via"), Owner.GetHeader("CSeq"), {}, true);
    Owner.DoSend();
}

void TSession::AnswerInvite(const std::string& Status, bool withSDP) {
    Answered = true;
    Owner.fSend = Build(Status, InviteVia, InviteCSeq, RecordRoute, withSDP);
    Owner.DoSend();
}

void TSession::ExecRequest(const std::string& Request) {
    ++Sequence;
    Owner.fSend = Request + " " + Route.RequestURI(URI) + " SIP/2.0\r\n" + Owner.fVia +
                  NewGUIDHex() + kCRLF + "From: " + Target + "To: " + From + "Call-ID: " + CallID +
                  kCRLF + "CSeq: " + std::to_string(Sequence) + " " + Request + kCRLF +
                  "Max-Forwards: 70\r\n" + Route.Lines() + "Expires: 3600\r\n" +
                  "User-Agent: " + std::string(kUserAgent) + kCRLF + "Content-Length: 0\r\n\r\n";
    Owner.DoSend();
}

void TSession::RecvRequest() {
    TCustomSIPClient& o = Owner;
    bool current = o.fSession == this;
    // A new offer inside the dialog: the call in hand takes it, a call that still rings has
    // the INVITE's own offer open, and a call that is over (our BYE sent, or no longer the
    // call in hand) has nothing left to negotiate. Every one gets a final answer, or the
    // peer's transaction runs until it times out.
    auto offer = [&] {
        if (current && Answered && o.fStep == csONLINE)
            o.AnswerOffer(this);
        else if (current && !Answered && o.fStep == csRECVINVITE)
            SendRetryLater();
        else
            SendReply("481 Call/Transaction Does Not Exist");
    };
    if (StartsWith(o.fHead, "INVITE ")) {
        // A repeat of the first INVITE has no tag and gets nothing: its 180 stands.
        if (o.GetHeader("To").find(";tag=") != std::string::npos) offer();
        return;
    }
    if (StartsWith(o.fHead, "BYE ")) {
        SendReply("200 OK");
        if (current && o.fStep == csONLINE) {
            o.SetStep(csRECVBYE);
            o.DoStop();
            Release();
        }
    } else if (StartsWith(o.fHead, "CANCEL ")) {
        SendReply("200 OK");
        if (current && o.fStep == csRECVINVITE && !Answered) {
            // The cancelled INVITE itself is ended too, or the caller's side waits for it.
            AnswerInvite("487 Request Terminated", false);
            o.fCallType = ctMISSED;
            o.fUserAgent = o.GetHeader("User-Agent");
            o.SetStep(csRECVCANCEL);
            o.DoStop();
            Release();
        }
    } else if (StartsWith(o.fHead, "ACK ")) {
        // An ACK is never answered.
        if (current && Answered && o.fStep == csONLINE) o.TakeAckAnswer();
    } else {
        switch (InDialogAnswer(o.fHead)) {
        case TInDialogAnswer::Offer:
            // An UPDATE without a description offers nothing: only a call that is over
            // refuses it.
            if (o.fData.empty() && current && o.fStep == csRECVINVITE)
                SendReply("200 OK");
            else
                offer();
            break;
        case TInDialogAnswer::Ok:
            SendReply("200 OK");
            break;
        case TInDialogAnswer::NotImplemented:
            SendReply("501 Not Implemented");
            break;
        }
    }
}

void TSession::RecvStatus() {
    TCustomSIPClient& o = Owner;
    // Only an answer to the BYE ends the call, and any final one does: a 481 or 408 says the
    // far side has no call left either. The session goes with it also when the step has
    // moved on since (the call button returns to the registered step at once).
    if (o.GetStatus() < 200 || o.ResponseMethod() != "BYE" || Sequence == 0) return;
    if (o.fSession == this && o.fStep == csSENDBYE) {
        o.DoStop();
        o.SetStep(csREGISTERED);
    }
    Release();
}

void TSession::Release() {
    TCustomSIPClient& o = Owner;
    if (o.fSession == this) o.fSession = nullptr;
    o.fSessions.Remove(this); // frees this session: nothing may follow
}
