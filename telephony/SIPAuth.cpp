// Digest credentials (RFC 2617 without quality of protection) for challenged requests.
#include "service/ByteStrings.h"
#include "telephony/SIP.h"

#include "service/md5.h"

#include <cctype>

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
} // namespace

std::string MD5Hex(std::string_view text) {
    return MD5Print(MD5String(text));
}

std::string GetParam(const std::string& Name, const std::string& Value) {
    // The challenge is read as a scheme word followed by name=value pairs, so a name is only
    // ever matched against whole parameter names, never inside another name or a value.
    std::size_t i = 0, n = Value.size();
    while (i < n) {
        while (i < n && (IsBlank(Value[i]) || Value[i] == ','))
            ++i;
        std::size_t nameStart = i;
        while (i < n && !IsBlank(Value[i]) && Value[i] != ',' && Value[i] != '=')
            ++i;
        std::string_view name(Value.data() + nameStart, i - nameStart);
        std::size_t j = i;
        while (j < n && IsBlank(Value[j]))
            ++j;
        if (j >= n || Value[j] != '=') {
            i = j; // a scheme word or a bare token
            continue;
        }
        i = j + 1;
        while (i < n && IsBlank(Value[i]))
            ++i;
        std::string value;
        if (i < n && Value[i] == '"') {
            ++i;
            while (i < n && Value[i] != '"') {
                if (Value[i] == '\\' && i + 1 < n) ++i;
                value += Value[i++];
            }
            if (i < n) ++i; // the closing quote
        } else {
            while (i < n && !IsBlank(Value[i]) && Value[i] != ',')
                value += Value[i++];
        }
        if (SameText(name, Name)) return value;
    }
    return {};
}

std::string Crunch(const std::string& UserID, const std::string& Realm,
                   const std::string& Password) {
    if (Password.size() == 34 && Password.front() == '{' && Password.back() == '}')
        return Password.substr(1, 32);
    return MD5Hex(UserID + ":" + Realm + ":" + Password);
}

std::string TCustomSIPClient::DigestAuthorization(const std::string& Method,
                                                  const std::string& URI) {
    std::string challenge, prefix;
    if (fStatus == 407) {
        challenge = GetHeader("Proxy-Authenticate");
        prefix = "Proxy-";
    } else {
        challenge = GetHeader("WWW-Authenticate");
    }
    if (challenge.empty()) RaiseError(errChallenge);
    std::string algorithm = GetParam("algorithm", challenge);
    if (!algorithm.empty() && !SameText(algorithm, "MD5")) RaiseError(errChallenge);
    // A quote inside a value would end it early on the far side; none can come from a quoted
    // challenge value, so only unquoted ones need it.
    auto clean = [](std::string v) {
        v = LineSafe(v);
        std::erase(v, '"');
        return v;
    };
    std::string realm = clean(GetParam("realm", challenge));
    std::string nonce = clean(GetParam("nonce", challenge));
    std::string opaque = clean(GetParam("opaque", challenge));
    std::string ha1 = Crunch(fUserID, realm, fPasswd);
    std::string ha2 = MD5Hex(Method + ":" + URI);
    std::string response = MD5Hex(ha1 + ":" + nonce + ":" + ha2);
    return prefix + "Authorization: Digest username=\"" + fUserID + "\",realm=\"" + realm +
           "\",nonce=\"" + nonce + "\",response=\"" + response + "\",uri=\"" + URI +
           "\",algorithm=MD5,opaque=\"" + opaque + "\"\r\n";
}

void TCustomSIPClient::Authorize() {
    std::string method = fRequest;
    std::string line = DigestAuthorization(method, fURI);
    fAuthSent = true;
    if (method != "INVITE") {
        SendRequest(method, fTarget, "", line);
        return;
    }
    Request("ACK", fTagged, "", "");
    SendRequest("INVITE",
                fTarget + "\r\nCall-Info: " + fCallInfo +
                    "\r\nX-ServiceID: " + LineSafe(fXServiceID) + "\r\nX-Host: " + LineSafe(fXHost),
                fCall.SDP, line + "Content-Type: application/sdp\r\n");
}
