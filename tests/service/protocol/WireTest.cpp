// What the agent server's own form decoder makes of every request we post.
#include "tests/service/protocol/ProtocolTest.h"

#include <algorithm>
#include <functional>

namespace {

// One request to check: call makes it through the client's protocol function, script is the server
// script it must reach, and expected is the whole request text as the server decodes it from the
// form body.
struct WireCase {
    const char* name;
    std::function<void()> call;
    std::string script;
    std::string expected; // the decoded request, Windows-1251
};

// Text a user could type: Cyrillic, blanks, the form's own separators, percent escapes,
// angle brackets and real control characters.
const std::string kTricky = Cp("Иван Петров & x=1+2 %41 <b> \"q\" #1 ") + "\t\r\n|^`[]{}*\\";

// Each case posts one request to the recording server. The typed text must come back unchanged,
// however many separators, escapes and control bytes it holds.
TEST_F(ProtocolTest, EveryRequestReachesTheServerByteForByte) {
    // The password mixes the form's separators, a percent escape and control bytes, so any of them
    // left unescaped would split or alter the decoded field.
    std::string password = "p+a=s&s%20\x01\x7f";
    // N, T and E are written in backslash form, not as real control characters: N ends the
    // keyword, T separates fields and E is the end mark.
    const std::string N = "\\n\\r", T = "\\t", E = "\\n\\rEND.";
    std::vector<WireCase> cases = {
        {"USERAUTH", [&] { UserAuth(kTricky, password); }, "k3.php",
         "USERAUTH:" + N + "LOGIN:" + kTricky + T + "PASSWORD:" + password + "\\v3.0.0.7" + E},
        {"GETLOGOTITLE", [] { GetLogoTitle("123456"); }, "k3.php",
         "GETLOGOTITLE:" + N + "123456" + E},
        {"GETLOGO", [&] { GetLogo("123456", "/nonexistent-folder/logo.jpg"); }, "k3.php",
         "GETLOGO:" + N + "123456d41d8cd98f00b204e9800998ecf8427e" + E},
        {"SENDTEAMVIEWERID", [] { SendTeamViewerID("987 654 321"); }, "k3.php",
         "SENDTEAMVIEWERID:" + N + "987 654 321" + T + "123456" + E},
        {"SENDPARTNERSTATE", [] { SendPartnerState(3); }, "k3.php",
         "SENDPARTNERSTATE:" + N + "3" + T + "123456" + E},
        {"RINGCONFORM", [] { RingConform("0123456789abcdef0123456789abcdef", "conn=1&x", 0); },
         "k3.php",
         "RINGCONFORM:" + N + "CONNECTIONID:conn=1&x" + T +
             "SERVICECODE:0123456789abcdef0123456789abcdef" + E},
        {"GETNAME",
         [] {
             // GetName needs a profile to fill; only the request it posts is checked here.
             TUserProfile p;
             GetName("654321", p);
         },
         "k3.php", "GETNAME:" + N + "654321" + E},
        {"GETSERVICEPARTNER", [] { GetServicePartner("123456"); }, "k3.php",
         "GETSERVICEPARTNER:" + N + "123456" + E},
        {"GETDATE", [] { GetServerDate(); }, "k3.php", "GETDATE:" + N + E},
        {"CANCELLOGIN", [] { CancelLogin("conn-1"); }, "k3.php", "CANCELLOGIN:" + N + "conn-1" + E},
        {"CONFORMREGISTRATION", [] { ConformRegistration("123456"); }, "k3.php",
         "CONFORMREGISTRATION:" + N + "123456" + T + "conn-1" + E},
        {"GETPARTNERMAIL", [] { GetPartnerMail("svc", "conn-1"); }, "k3.php",
         "GETPARTNERMAIL:" + N + "CONNECTIONID:conn-1" + T + "SERVICECODE:svc" + E},
        {"SENDEMAIL", [&] { SendEmail("a+b@example.invalid", Cp("Пропущенный звонок"), kTricky); },
         "k3.php",
         "SENDEMAIL:" + N + "a+b@example.invalid" + T + Cp("Пропущенный звонок") + T + kTricky +
             "\n\ra+b@example.invalid" + E},
        {"SETCALLINGSERVICE", [] { SetCallingService(Cp("Бухгалтерия & налоги")); }, "k3.php",
         "SETCALLINGSERVICE:" + N + "123456" + T + Cp("Бухгалтерия & налоги") + E},
        // A NUL ends its own field only: the fields after it and the end mark stay.
        {"NUL in the last field", [] { SetCallingService(std::string("ab\0cd", 5)); }, "k3.php",
         "SETCALLINGSERVICE:" + N + "123456" + T + "ab" + E},
        {"NUL in the first field", [] { UserAuth(std::string("lo\0gin", 6), "pw"); }, "k3.php",
         "USERAUTH:" + N + "LOGIN:lo" + T + "PASSWORD:pw\\v3.0.0.7" + E},
    };
    // Cases run in order against the same server, so each one's request is taken before the next
    // case posts.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        auto r = Only();
        EXPECT_EQ(r.script, c.script);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
        // No typed "&" or "=" ever makes a field of its own.
        EXPECT_EQ(r.postKeys, "request");
        EXPECT_EQ(r.text, c.expected);
    }
}

// The local time is fixed at 12:00 and the server shift is 0.125 of a day, three hours. The
// fetch's since time for a service without others' messages is 2026-06-01 12:00 minus 90 days
// (2026-03-03 12:00) plus 3 hours, so 15:00.
TEST_F(ProtocolTest, ChatRequestsCarryTheEditorTextAndTheSinceTimes) {
    platform::FakeClock clock;
    clock.local = platform::EncodeDateTime({2026, 6, 1, 12, 0, 0, 0});
    platform::SetClock(&clock);
    ServerTimeShift = 0.125;
    {
        // Services is filled under ServicesLock. Service 0 has no messages. Service 1 has one from
        // another user with a server time, and one of its own without.
        std::lock_guard lock(ServicesLock);
        Services.resize(2);
        Services[0].IDSrvc = std::string(36, 'a');
        Services[1].IDSrvc = std::string(36, 'b');
        TMess other{
            "654321", "hi", "01.06.2026 10:00:00", "2026-06-01 13:00:00", std::string(36, '1'),
            false};
        TMess own{"123456", "me", "01.06.2026 10:05:00", "", std::string(36, '2'), false};
        // The own message carries no server time, so service 1's fetch starts from the other
        // user's 13:00:00.
        Services[1].mess = {other, own};
    }
    ui.SetEditorText(kTricky);
    const std::string parent = "00000000-0000-0000-0000-000000000000";
    const std::string id = "0f0e0d0c-0b0a-0908-0706-050403020100";
    // Index 0 selects the service whose identifier is 36 'a's; in the expected text it follows the
    // agent number, which is written twice.
    EXPECT_TRUE(SendChatMessage(0, parent, id));
    auto sent = Only();
    EXPECT_EQ(sent.script, "chat2.php");
    EXPECT_EQ(sent.postKeys, "request");
    // The text as it stands, but for its tab, which would split the fetch reply's entries.
    std::string text = kTricky;
    std::replace(text.begin(), text.end(), '\t', ' ');
    EXPECT_EQ(sent.text, "SENDCHATMESSAGE:\\n\\r123456123456" + std::string(36, 'a') + parent + id +
                             text + "\\n\\rEND.");

    // The fetch needs an answer to finish; only the request it posted is compared below.
    server.Set("GETCLIENTREFUSEMESSAGESNEW", "\v\v\v\v");
    FetchMessages();
    auto fetch = Only();
    EXPECT_EQ(fetch.script, "chat2.php");
    // A conversation without messages from others asks for 90 days back in server time
    // (now - 90 days + 3 hours); one with them asks from its newest one.
    EXPECT_EQ(fetch.text, "GETCLIENTREFUSEMESSAGESNEW:\\n\\r123456" + std::string(36, 'a') +
                              "2026-03-03 15:00:00\\t\\t123456" + std::string(36, 'b') +
                              "2026-06-01 13:00:00\\t\\t\\n\\rEND.");
}

// Letters, digits and the marks in the second case pass through. A space, the form's separators,
// control bytes and bytes from 0x80 up become %XX in upper-case hex, one escape per byte. For
// example, Windows-1251 Ж (0xC6) becomes %C6.
TEST(FormEncoder, EscapesEverythingOutsideThePlainRange) {
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"AZaz09!$'(),-./:;?@_~", "AZaz09!$'(),-./:;?@_~"},
        {" ", "%20"},
        {"&+=", "%26%2B%3D"},
        {"*<>#%\"{}|\\^[]`", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {std::string("\x00\x09\x0a\x0d\x1f", 5), "%00%09%0A%0D%1F"},
        {"\x7f\x80\xff", "\x7f%80%FF"},
        {std::string("Жж"_cp), "%C6%E6"},
    };
    // The input is streamed into the failure message so that a failing case names itself.
    for (auto& c : cases)
        EXPECT_EQ(EncodeFormValue(c.in), c.out) << c.in;
}

} // namespace
