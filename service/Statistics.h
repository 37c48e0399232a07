#pragma once
// The record of the current call, posted to the agent server as SENDSTATISTIC when the call
// ends.
#include "platform/Clock.h"
#include "service/Transport.h"

#include <cstdint>
#include <string>

class TCallStatistic {
  public:
    // http is the main window's client (not owned); number is the user's own (AgentID).
    TCallStatistic(THttpClient* http, const std::string& number);

    void clear();
    // Starts the record of a call: the other party's number, 1 outgoing / 0 incoming, and the
    // service called (empty for an incoming call). The call identifier starts empty.
    void start(const std::string& number, std::int32_t callType, const std::string& serviceName);
    // The call was answered: the talk time counts from now.
    void UpdateStartTime();
    // Sends the pending record, at most once per start. False when nothing was pending or the
    // post failed; a failure is reported and the call goes on.
    bool write();

    // The record text between "SENDSTATISTIC:\n\r" and "\n\rEND." (Windows-1251).
    std::string RecordText() const;
    // The statistics clock: a wall-clock base advanced by whole seconds of the tick count.
    platform::TDateTime Clock() const;

    std::string CallerNumber;
    THttpClient* Fidhttp;
    std::string MyNumber;
    platform::TDateTime CallTimeStart = 0;
    platform::TDateTime CallTimeEnd = 0;
    std::int32_t CallType = -1;
    std::int8_t fCallResult = -1;
    bool fRemote = false;
    std::string fService;
    std::string fCallID;

  private:
    bool Send();
    platform::TDateTime fBase;
    std::uint32_t fBaseTick;
};
