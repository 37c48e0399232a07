// The dialog of an incoming call and the list that routes messages to it.
#include "telephony/SIP.h"

#include <algorithm>
#include <optional>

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

    o.fSend = Build("180 RINGING", InviteVia, InviteCSeq, RecordRoute, false);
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
                            bool withSDP) const {
    std::string out = "SIP/2.0 " + Status + kCRLF;
    out +=
        "Via: " + (via.empty() ? std::string() : via[0]) + ";received=" + Owner.fReceived + kCRLF;
    for (std::size_t i = 1; i < via.size(); ++i)
        out += "Via: " + via[i] + kCRLF;
    for (const auto& r : routes)
        out += "Record-Route: " + r + kCRLF;
    out += Header;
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
    if (StartsWith(o.fHead, "INVITE ")) {
        // Inside the answered call (the To carries our tag): hold, resume or a new address.
        // A repeat of the first INVITE has no tag and gets nothing.
        bool inDialog = o.GetHeader("To").find(";tag=") != std::string::npos;
        if (inDialog && current && Answered && o.fStep == csONLINE) o.AnswerOffer(this);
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
            // Only the call in hand has media that an offer could move.
            if (current)
                o.AnswerOffer(this);
            else
                SendReply("481 Call/Transaction Does Not Exist");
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
    // far side has no call left either.
    if (o.GetStatus() >= 200 && o.fStep == csSENDBYE && o.ResponseMethod() == "BYE") {
        o.DoStop();
        o.SetStep(csREGISTERED);
        Release();
    }
}

void TSession::Release() {
    TCustomSIPClient& o = Owner;
    if (o.fSession == this) o.fSession = nullptr;
    o.fSessions.Remove(this); // frees this session: nothing may follow
}
