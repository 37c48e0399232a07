#pragma once
// The SIP user agent: registration, outgoing calls with the service headers, incoming calls
// through per-call sessions, digest authentication, over one TCP connection to the service's
// SIP server. Every received message is handled on the GUI thread.
#include "telephony/SDP.h"
#include "telephony/TCP.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum TSIPStep {
    csNONE,
    csREGISTER,
    csREGISTERED,
    csINVITE,
    csAUTH,
    csTRYING,
    csWRONG,
    csRINGING,
    csCANCEL,
    csCANCELED,
    csUNAVAILABLE,
    csERROR,
    csONLINE,
    csSENDBYE,
    csRECVBYE,
    csRECVINVITE,
    csCALLREFUSED,
    csCALLACCEPTED,
    csRECVCANCEL,
};
const char* SIPStepName(TSIPStep step);

enum TSIPMode { smLOGIN, smCALL, smRECV, smLOGOUT };
enum TSIPCallType { ctIN, ctOUT, ctMISSED };

inline constexpr std::uint16_t kSIPPort = 15656;
inline constexpr std::string_view kUserAgent = "zelvano (2011-10-14)";
inline constexpr std::string_view kKeepAlive = "Cirpack KeepAlive Packet";

// Cuts the byte stream of the SIP connection into messages (RFC 3261 section 18.3): blank
// lines and the server's keep-alive text between messages are skipped, a head ends at the
// empty line, the body is as long as Content-Length says (in any case, or compact "l"; none
// means no body), and what follows stays for the next message, however the reads fall.
class TSIPFramer {
  public:
    struct Message {
        std::string head; // up to and including the CR LF of the last header line
        std::string body;
    };
    // Heads or bodies beyond these limits cannot be a message of ours: the stream is dropped.
    static constexpr std::size_t kMaxHead = 64 * 1024;
    static constexpr std::size_t kMaxBody = 64 * 1024;

    void Add(std::string_view bytes) { fBuffer.append(bytes); }
    // The next complete message, if there is one.
    bool Next(Message& out);
    std::size_t Pending() const { return fBuffer.size(); }
    std::size_t Dropped() const { return fDropped; }
    // How many lone CRLFs came between messages: a server's answers to our keep-alive pings.
    std::size_t LineEnds() const { return fLineEnds; }
    void Clear() { fBuffer.clear(); }

  private:
    std::string fBuffer;
    std::size_t fDropped = 0;
    std::size_t fLineEnds = 0;
    bool fAfterKeepAlive = false;
};

// The value of header Name in head: the first line "Name:" (exact case, full names only; the
// start line never matches), blanks after the colon skipped, up to the next CR.
std::string GetHeaderOf(std::string_view head, std::string_view name);
// Every value of header Name in head, in order.
std::vector<std::string> GetHeadersOf(std::string_view head, std::string_view name);
// The digits of s from Position (1-based) on; 0 when none.
std::uint32_t ParseNumberAt(std::string_view s, std::size_t Position);
// The value of parameter Name in a header value: name=value pairs, quoted or not.
std::string GetParam(const std::string& Name, const std::string& Value);
// HA1 from the password, or the stored HA1 when the password is it in braces.
std::string Crunch(const std::string& UserID, const std::string& Realm,
                   const std::string& Password);
std::string MD5Hex(std::string_view text);
// A value copied from a received message into one we send, made unable to end its line.
std::string LineSafe(std::string_view value);
// Whether head starts with a request line: method, blank, request URI, blank, "SIP/2.0".
bool IsRequestHead(std::string_view head);
// The entries of Record-Route (or Route) values, one per URI, in the order given; a value
// may hold several entries separated by commas.
std::vector<std::string> RouteEntries(const std::vector<std::string>& values);
// The URI of a Contact, Route or name-addr value: inside the angle brackets when it has
// them, otherwise up to its first ";".
std::string AddressURI(std::string_view value);
// The request URI and the Route lines of a request inside a dialog (RFC 3261 12.2.1.1): the
// route set in the order the request takes it, the peer's Contact URI as remote target.
// With an empty route set the request goes to Fallback and carries no Route line.
struct TDialogRoute {
    std::vector<std::string> Set;
    std::string Target;
    std::string RequestURI(const std::string& Fallback) const;
    std::string Lines() const;
};

// How a request inside an established call is answered: a new offer (re-INVITE, UPDATE) is
// taken and answered, a request we take note of gets 200 OK, any other 501.
enum class TInDialogAnswer { Offer, Ok, NotImplemented };
TInDialogAnswer InDialogAnswer(std::string_view head);

class TSession;
class TCustomSIPClient;

class TSessionList {
  public:
    TSessionList() = default;
    ~TSessionList() { Clear(); }
    TSessionList(const TSessionList&) = delete;
    TSessionList& operator=(const TSessionList&) = delete;

    void Clear();
    bool FindSession(const std::string& ID, TSession*& Session) const;
    TSession* Add(std::unique_ptr<TSession> session);
    void Remove(TSession* session);
    std::size_t Count() const { return fItems.size(); }

  private:
    std::vector<std::unique_ptr<TSession>> fItems;
};

// The dialog of one incoming call. Every reply to the INVITE is built from the values kept
// here when the INVITE arrived, so what the user does later answers that INVITE whatever
// arrived in between.
class TSession {
  public:
    TSession(TCustomSIPClient& AOwner, std::uint32_t tick);

    TCustomSIPClient& Owner;
    std::uint32_t Tag; // the tick count when the call came in: our side's dialog tag
    std::string CallID, URI, From, Target, Header;
    std::int32_t Sequence = 0;
    // Taken from the INVITE itself.
    std::vector<std::string> InviteVia, RecordRoute;
    std::string InviteCSeq;
    // Where the session's own requests go when the INVITE came through record-routing proxies.
    TDialogRoute Route;
    bool Answered = false; // a final reply went to the INVITE

    // Takes the INVITE in hand: rings back, starts the media and announces the call.
    void Start();
    void SendReply(const std::string& Status);
    void SendSDPReply(const std::string& Status);
    // 500 with a Retry-After: a new offer while the INVITE's own is still unanswered.
    void SendRetryLater();
    // Final replies to the INVITE, built from the INVITE's own values.
    void AnswerInvite(const std::string& Status, bool withSDP);
    void ExecRequest(const std::string& Request);
    void RecvRequest();
    void RecvStatus();
    void Release();
    // The INVITE's offer had neither of our codecs: it was refused and no call came of it.
    bool Refused() const { return fRefused; }

  private:
    bool fRefused = false;
    std::string Build(const std::string& Status, const std::vector<std::string>& via,
                      const std::string& cseq, const std::vector<std::string>& routes, bool withSDP,
                      const std::string& extra = "") const;
};

class TCustomSIPClient : public TCustomTCPClient {
  public:
    using TSipMessage = std::function<void(const std::u16string&)>;

    TCustomSIPClient();
    ~TCustomSIPClient() override;

    void Close() override;

    void Login(const std::string& AUsername, const std::string& ADomain, const std::string& AUserID,
               const std::string& APassword);
    // The same on a connection to the SIP server made on a worker (ConnectStream), so that
    // the GUI thread never waits for a connect; the socket is taken over.
    void Login(const std::string& AUsername, const std::string& ADomain, const std::string& AUserID,
               const std::string& APassword, TConnectedSocket& Connected);
    void Logout();
    void Dial(const std::string& APhoneNumber);
    void Cancel();
    void AnswerCall();
    void RefuseCall();
    std::string MakeCallInfo(const std::string& Text) const;

    // The session description offered from now on. An empty Addr announces the SIP
    // connection's own address, taken again at every connect; any other address (a public
    // one that STUN reported) stays until the next SetLocal.
    void SetLocal(const std::string& Addr, std::uint16_t Port, std::uint8_t codec);
    // The codec SetLocal was last given: the one of the next call.
    std::uint8_t LocalCodec() const { return fLocalCodec; }
    // The codec (0 GSM, 1 A-law) and our description of the current or last call. A call
    // keeps both from its start to its end, whatever SetLocal is given meanwhile.
    std::uint8_t CallCodec() const { return fCall.Codec; }
    const std::string& CallSDP() const { return fCall.SDP; }
    // The address the SIP connection goes out from; empty before the first connect.
    const std::string& ConnectionAddress() const { return fConnAddr; }
    void Request(const std::string& Method, const std::string& To, const std::string& Body,
                 const std::string& Extra);
    void SendRequest(const std::string& Method, const std::string& To, const std::string& Body,
                     const std::string& Tail);
    void Reply(const std::string& Status);
    void SDPReply(const std::string& Status, const std::string& Body);
    std::string GetHeader(const std::string& Name) const { return GetHeaderOf(fHead, Name); }
    std::uint32_t ParseNumber(std::size_t Position) const { return ParseNumberAt(fHead, Position); }
    std::int32_t GetStatus();

    void Authorize();
    std::string DigestAuthorization(const std::string& Method, const std::string& URI);

    // Hands one received message over as the receive thread does; runs on the GUI thread.
    void Deliver(const TSIPFramer::Message& msg);

    TSIPMode Mode() const { return fMode; }
    // The user gave the current call attempt up (Cancel since the last Dial or Login).
    bool UserCancelled() const { return fUserCancelled; }
    const std::string& Caller() const { return fCaller; }
    bool Accept() const { return fAccept; }
    void SetAccept(bool v) { fAccept = v; }
    const sockaddr_in& Remote() const { return fRemote; }
    const std::string& CallInfo() const { return fCallInfo; }
    const std::string& XServiceID() const { return fXServiceID; }
    void SetXServiceID(const std::string& v) { fXServiceID = v; }
    const std::string& XHost() const { return fXHost; }
    void SetXHost(const std::string& v) { fXHost = v; }
    const std::string& UserAgent() const { return fUserAgent; }
    // The SIP server's port (the service's own unless a test or a tool says otherwise).
    void SetServerPort(std::uint16_t port) { fServerPort = port; }
    std::size_t SessionCount() const { return fSessions.Count(); }
    // Whether a receive thread is still reading the connection.
    bool Receiving() const { return fThread && !fThread->Finished(); }
    void SetOnSipMessage(TSipMessage e) { EOnSipMessage = std::move(e); }

    // The time Close gives the receive thread before it is asked to stop and joined.
    static constexpr std::uint32_t kCloseWaitMs = 10;
    // How long a send may wait for a server that stops reading before the connection is
    // given up; taken by the next Login.
    int SendTimeoutMs = 10000;

  protected:
    friend class TSession;

    // What a login does before its connection is made, and from it on; BeginLogin gives the
    // server's address.
    std::uint32_t BeginLogin(const std::string& AUsername, const std::string& ADomain,
                             const std::string& AUserID, const std::string& APassword);
    void StartLogin(std::uint32_t addr);
    virtual void DoRecv();
    virtual void DoSend();
    virtual void DoOpen();
    virtual void DoStart();
    virtual void DoStop();
    virtual void SetStep(TSIPStep Value);
    // The SIP connection was lost; Error() holds the code.
    virtual void DoError();
    // A new offer or answer inside the call has been taken: RemoteSDP() holds the peer's
    // description now in force.
    virtual void DoRenegotiate();

    void RecvStatus();
    // The unregistration is over, whatever its answer: not registered, idle, disconnected.
    void Unregistered();
    void RecvNewRequest();
    // Answers the request in hand inside the established outgoing call.
    void AnswerInDialog();
    // Takes the offer of the re-INVITE or UPDATE in hand and answers it, through the
    // incoming call's session when there is one.
    void AnswerOffer(TSession* session);
    // The ACK in hand may bring the answer to the offer our last 200 carried.
    void TakeAckAnswer();
    // Our description for a new call in Codec, from what SetLocal was given.
    void BeginCallMedia(std::uint8_t Codec);
    // Our answer's direction, or port 0 when the peer removed the stream; the version rises
    // by one when the description changes.
    void SetCallDirection(TDirection Direction, bool Removed);
    std::string DescribeCall() const;
    void ReceiveLoop(std::stop_token st);
    void StopThread();
    void SendAck();
    // The ACK of a 2xx to our INVITE, kept so that a repeated 2xx gets the very same ACK.
    void AckAnswer();
    void KeepAck(const std::string& CallID); // fSend is the ACK of that call's 2xx
    void SendBye();
    // The dialog's route set and remote target from the 2xx to our INVITE in hand.
    TDialogRoute AnswerRoute() const;
    // Handles a response to an outgoing call given up before its answer, after the user
    // has moved on; false when the Call-ID is not one of them.
    bool RecvAbandoned(const std::string& id, std::int32_t status);
    // Ends everything that hangs on the connection and tells the owner: step csNONE, not
    // registered, the error event with Code.
    void ConnectionLost(std::int32_t Code);
    void LostFromThread(std::int32_t Code);
    std::string Compose(const std::string& Method, const std::string& URI,
                        const std::string& Branch, const std::string& From, const std::string& To,
                        const std::string& CallID, std::uint32_t CSeq, const std::string& Routes,
                        const std::string& Extra, const std::string& Body) const;
    std::string Standard() const; // Contact, Expires and User-Agent lines of SendRequest
    std::string ResponseMethod() const;
    std::string MakeFromLine();
    std::string ReplyVia(const std::string& sep) const;

    std::unique_ptr<TWaitableThread> fThread;
    std::vector<std::unique_ptr<TWaitableThread>> fRetired;
    int fHandOffDepth = 0; // inside the handling of a message handed over by the thread

    std::string fErrMsg;
    TSessionList fSessions;
    TSession* fSession = nullptr;
    std::uint32_t fSessionID = 0;
    sockaddr_in fRemote{};
    std::string fReceived, fExpires, fVia, fContact, fBranch, fFrom, fCallID, fRequest, fURI,
        fTarget, fTagged;
    std::uint32_t fSequence = 0;
    TSIPStep fStep = csNONE;
    TSIPMode fMode = smLOGIN;
    TSIPCallType fCallType = ctIN;
    std::string fCallInfo, fXServiceID, fXHost, fUserAgent;
    TSipMessage EOnSipMessage;
    std::string fName, fUserID, fPasswd, fPhone, fDomain;
    std::string fData, fSend, fHead, fOptions;
    std::int32_t fStatus = 0;
    std::string fLocalSDP, fRemoteSDP;
    // What SetLocal was given, so that a new connection can announce its own address.
    std::string fLocalAddr, fConnAddr;
    std::uint16_t fLocalPort = 0;
    std::uint8_t fLocalCodec = 0;
    std::string fLocalBuiltAddr; // the address the last BuildLocalSDP announced
    std::uint32_t fLocalVersion = 0;
    void BuildLocalSDP();
    struct TCallMedia {
        std::string Addr, SDP;
        std::uint16_t Port = 0;
        std::uint8_t Codec = 0;
        std::uint32_t Version = 0;
        TDirection Direction = TDirection::SendRecv;
        bool Removed = false;
    };
    TCallMedia fCall;
    // Our 200 to a re-INVITE without a body carried the offer: the ACK brings the answer.
    bool fOfferInAnswer = false;
    std::string fOfferCSeq;       // the CSeq number of that INVITE, which its ACK repeats
    std::uint32_t fOfferTick = 0; // when that 200 went out
    // 64 times T1: the INVITE transaction's whole lifetime, after which its ACK cannot come.
    static constexpr std::uint32_t kAckWaitMs = 32000;
    // Our 200 carried our offer to the INVITE of that CSeq number: its ACK brings the answer.
    void AwaitAckAnswer(const std::string& CSeq);
    std::string CSeqNumber() const; // of the message in hand
    static std::string CSeqNumberOf(const std::string& CSeq);
    bool fRegistered = false;
    std::string fCaller;
    bool fAccept = false;

    // Credentials already went out for the request in hand: a further challenge refuses.
    bool fAuthSent = false;
    // The user gave the outgoing call up before it was answered: a 2xx that still comes is
    // acknowledged and ended with BYE.
    bool fCallAbandoned = false;
    bool fUserCancelled = false;
    // The route of the current outgoing call's dialog, from its 2xx.
    TDialogRoute fRoute;

    // An outgoing call given up before any provisional answer, kept by its Call-ID so that
    // its late answers are ended properly while the user has already dialled again.
    struct TAbandoned {
        std::string CallID, From, URI, Target, Branch;
        std::uint32_t Sequence = 0;
        bool CancelPending = true;
        bool Ended = false; // its final answer came; only a repeated 2xx may follow
    };
    std::vector<TAbandoned> fAbandoned;
    // The ACK sent for the 2xx of each recent outgoing call, by Call-ID, oldest first.
    std::vector<std::pair<std::string, std::string>> fAcks;
    static constexpr std::size_t kKeptCalls = 8;

  public:
    // An outgoing call given up before its answer still waits for its final response (the
    // CANCEL may not even have gone out yet): leaving the server now would leave it ringing.
    bool AbandonedCallOpen() const;

  protected:
    std::uint16_t fServerPort = kSIPPort;
    // The registration's own Call-ID and From line: a call in between does not change what
    // the unregistration carries.
    std::string fRegCallID, fRegFrom;
};

class TSIPClient : public TCustomSIPClient {
  public:
    using TNotifyEvent = std::function<void(TSIPClient& Sender)>;

    void Close() override;

    const std::string& Name() const { return fName; }
    const std::string& UserID() const { return fUserID; }
    const std::string& Domain() const { return fDomain; }
    const std::string& Phone() const { return fPhone; }
    bool Registered() const { return fRegistered; }
    std::int32_t Status() const { return fStatus; }
    const std::string& Head() const { return fHead; }
    const std::string& Data() const { return fData; }
    const std::string& Send() const { return fSend; }
    const std::string& RemoteSDP() const { return fRemoteSDP; }
    const std::string& ErrMsg() const { return fErrMsg; }
    TSIPStep Step() const { return fStep; }
    void SetStepValue(TSIPStep v) { SetStep(v); }
    TSIPCallType CallType() const { return fCallType; }
    void SetCallType(TSIPCallType v) { fCallType = v; }
    const std::string& LocalSDP() const { return fLocalSDP; }
    void SetLocalSDP(const std::string& v) { fLocalSDP = v; }
    void SetError(int Result) { Check(Result); }

    ~TSIPClient() override;

    TNotifyEvent OnSend, OnRecv, OnStep, OnOpen, OnClose, OnError, OnStart, OnStop, OnRenegotiate;

  protected:
    void DoRecv() override;
    void DoSend() override;
    void DoOpen() override;
    void DoStart() override;
    void DoStop() override;
    void SetStep(TSIPStep Value) override;
    void DoError() override;
    void DoRenegotiate() override;
};
