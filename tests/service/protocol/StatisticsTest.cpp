// The call record as the server's form decoder reads it: UTF-8, fields in their order.
#include "tests/service/protocol/ProtocolTest.h"

#include "platform/Errors.h"
#include "service/Statistics.h"

namespace {

class StatisticsTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        clock.local = platform::EncodeDateTime({2026, 6, 1, 9, 7, 3});
        clock.ticks = 4000000000u; // close to the wrap of the tick count
        platform::SetClock(&clock);
    }
    // The record the server decoded, as UTF-8.
    std::string Posted() {
        auto r = Only();
        EXPECT_EQ(r.keyword, "SENDSTATISTIC");
        EXPECT_EQ(r.script, "k3.php");
        return r.text;
    }
    platform::FakeClock clock;
    TCurlHttpClient http;
};

std::string Record(const std::string& utf8Fields) {
    return "SENDSTATISTIC:\\n\\r" + utf8Fields + "\\n\\rEND.";
}

TEST_F(StatisticsTest, RecordsOfTheCallKinds) {
    struct {
        const char* name;
        std::string number;
        int type;
        std::string service; // Windows-1251
        int result;          // set by the call handling; -2 leaves the started value
        bool answered;
        std::string expected; // fields, UTF-8
    } cases[] = {
        {"outgoing, answered", "000700", 1, Cp("Бухгалтерия"), -2, true,
         "123456\\t000700\\t20260601090713\\t20260601090818\\t1\\t0\\t0\\tБухгалтерия\\tcall-1"},
        // Never dialled, so the call has no identifier.
        {"outgoing, no specialist", "-1", 1, Cp("Право & налоги"), 1, false,
         "123456\\t000000\\t20260601090703\\t20260601090818\\t1\\t1\\t0\\tПраво & налоги\\t"},
        {"outgoing, unavailable", "0007001", 1, Cp("Поддержка пользователей"), 3, false,
         "123456\\t000700\\t20260601090703\\t20260601090818\\t1\\t3\\t0\\tОбслуживание "
         "устройства\\tcall-1"},
        {"incoming, answered", "654321", 0, "", -2, true,
         "654321\\t123456\\t20260601090713\\t20260601090818\\t0\\t0\\t0\\tUnknown "
         "service\\tcall-1"},
        {"incoming, missed", "654", 0, "", 4, false,
         "000000\\t123456\\t20260601090703\\t20260601090818\\t0\\t4\\t0\\tUnknown "
         "service\\tcall-1"},
        {"echo test", "9999", 1, Cp("Поддержка пользователей"), -2, false,
         "123456\\t009999\\t20260601090703\\t20260601090818\\t1\\t0\\t0\\tEcho-Test\\tcall-1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.ticks = 4000000000u;
        TCallStatistic st(&http, "1234567");
        st.start(c.number, c.type, c.service);
        // The call handling names the call once it is dialled or rings.
        if (c.number != "-1") st.fCallID = "call-1";
        if (c.result != -2) st.fCallResult = static_cast<std::int8_t>(c.result);
        clock.ticks += 10999; // ten whole seconds count
        if (c.answered) st.UpdateStartTime();
        clock.ticks += 65000;
        ASSERT_TRUE(st.write());
        EXPECT_EQ(Posted(), Record(c.expected));
        // Sent once per start.
        EXPECT_FALSE(st.write());
        EXPECT_TRUE(server.Requests().empty());
    }
}

// A call given up before it was dialled follows one that was: its record names no call.
TEST_F(StatisticsTest, ARecordNeverCarriesThePreviousCallsIdentifier) {
    TCallStatistic st(&http, "123456");
    st.start("654321", 0, "");
    st.fCallID = "call-1";
    ASSERT_TRUE(st.write());
    EXPECT_EQ(Posted(), Record("654321\\t123456\\t20260601090703\\t20260601090703\\t0\\t0\\t0\\t"
                               "Unknown service\\tcall-1"));
    st.start("-1", 1, Cp("Бухгалтерия"));
    st.fCallResult = 1;
    ASSERT_TRUE(st.write());
    EXPECT_EQ(Posted(), Record("123456\\t000000\\t20260601090703\\t20260601090703\\t1\\t1\\t0\\t"
                               "Бухгалтерия\\t"));
}

TEST_F(StatisticsTest, NothingPendingSendsNothing) {
    TCallStatistic st(&http, "123456");
    EXPECT_FALSE(st.write());
    st.start("654321", 0, "");
    st.clear();
    EXPECT_FALSE(st.write());
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(StatisticsTest, AFailedPostIsLoggedWithoutABoxAndTheCallGoesOn) {
    std::vector<std::string> reported;
    platform::SetErrorReporter([&](const std::string& t) { reported.push_back(t); });
    server.Set("SENDSTATISTIC", agentserver::Reply{"", 0, 500});
    TCallStatistic st(&http, "123456");
    st.start("654321", 0, "");
    EXPECT_FALSE(st.write());
    platform::SetErrorReporter(nullptr);
    // A box would stand in the way of the next call; the lost record goes to the log.
    EXPECT_TRUE(reported.empty());
    EXPECT_NE(testsupport::ReadFile(LogFileName())
                  .find("SENDSTATISTIC: the call record was not sent: HTTP status 500"),
              std::string::npos);
    EXPECT_EQ(st.CallType, -1);
    EXPECT_EQ(st.fCallResult, -1);
    EXPECT_FALSE(st.write());
    EXPECT_EQ(server.Requests().size(), 1u);
}

} // namespace
