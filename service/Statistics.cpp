#include "service/Statistics.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "service/Params.h"
#include "service/SendRequest.h"

#include <cstdio>

using namespace platform::literals;

namespace {
std::string Cut6(const std::string& s) {
    return s.substr(0, 6);
}
} // namespace

TCallStatistic::TCallStatistic(THttpClient* http, const std::string& number)
    : Fidhttp(http), MyNumber(Cut6(number)), fBase(platform::Now()),
      fBaseTick(platform::GetTickCount()) {
    clear();
}

void TCallStatistic::clear() {
    CallerNumber = "000000";
    CallType = -1;
    fCallResult = -1;
    CallTimeStart = 0;
    CallTimeEnd = 0;
    fRemote = false;
}

platform::TDateTime TCallStatistic::Clock() const {
    std::uint32_t elapsed = platform::GetTickCount() - fBaseTick; // wraps like the tick count
    return fBase + (elapsed / 1000u) * 1000.0 / 86400000.0;
}

void TCallStatistic::start(const std::string& number, std::int32_t callType,
                           const std::string& serviceName) {
    std::string n = number, name = serviceName;
    if (n == "9999") {
        n = "009999";
        name = "Echo-Test";
    }
    if (n.size() < 6) n = "000000";
    fService = name.empty() ? std::string("Unknown service") : name;
    CallType = callType;
    CallTimeStart = Clock();
    CallerNumber = Cut6(n);
    fCallResult = 0;
    // The call handling sets the identifier once this call has one; a call that never gets
    // that far (no specialist free) must not carry the one of the call before.
    fCallID.clear();
}

void TCallStatistic::UpdateStartTime() {
    CallTimeStart = Clock();
}

bool TCallStatistic::write() {
    if (CallType == -1 || fCallResult == -1) return false;
    CallTimeEnd = Clock();
    return Send();
}

std::string TCallStatistic::RecordText() const {
    const std::string& first = CallType == 1 ? MyNumber : CallerNumber;
    const std::string& second = CallType == 1 ? CallerNumber : MyNumber;
    const std::string_view t = kReqTab;
    return RequestText({first, t, second, t, FormatDateTimeStr("yyyymmddhhnnss", CallTimeStart), t,
                        FormatDateTimeStr("yyyymmddhhnnss", CallTimeEnd), t,
                        std::to_string(CallType), t, std::to_string(static_cast<int>(fCallResult)),
                        t, fRemote ? "1" : "0", t, fService, t, fCallID});
}

bool TCallStatistic::Send() {
    if (fService == "Поддержка пользователей"_cp) fService = "Обслуживание устройства"_cp;
    std::string text = RequestText({"SENDSTATISTIC:", kReqNL, RecordText(), kReqEnd});
    clear();
    if (!Fidhttp) return false;
    HttpResult r;
    try {
        r = Fidhttp->Post(AgentScriptURL, RequestFormBody(text, true));
    } catch (const std::exception& e) {
        r.ok = false;
        r.error = e.what();
    }
    if (!r.ok) {
        // The record is lost. It is logged rather than put in a box: a box would stand in the
        // way of the next call, which may already be ringing.
        try {
            WriteLog("SENDSTATISTIC: the call record was not sent: " + r.error);
        } catch (const std::exception&) {
        }
        std::fprintf(stderr, "SENDSTATISTIC: the call record was not sent: %s\n", r.error.c_str());
        return false;
    }
    return true;
}
