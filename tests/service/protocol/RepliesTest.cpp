// Every reply case and error code of the requests, as the stand-in server sends them.
#include "tests/service/protocol/ProtocolTest.h"

#include "platform/Errors.h"

#include <filesystem>
#include <stdexcept>

namespace {

// Two service records, each with a 32-character code and a 36-character identifier.
const std::string kCodeA = "0123456789abcdef0123456789abcdef";
const std::string kIdA = "11111111-2222-3333-4444-555555555555";
const std::string kCodeB = "fedcba9876543210fedcba9876543210";
const std::string kIdB = "66666666-7777-8888-9999-000000000000";

// Builds one service record: code, identifier, partner ID, TAB, then names as
// "name\ntitle\rpartner", then dates as "\vstart\vend", then a closing TAB. Dates are either
// dd.mm.yyyy or plain day numbers with a decimal comma.
std::string ServiceFields(const std::string& code, const std::string& id,
                          const std::string& partnerID, const std::string& names,
                          const std::string& dates = "\v01.01.2026\v31.12.2027") {
    return code + id + partnerID + "\t" + names + dates + "\t";
}

// Frames an auth reply: labelled lines joined by "\n\r", ending in "END.".
std::string AuthReply(const std::string& services, const std::string& agent = "654321",
                      const std::string& connection = "conn-42") {
    return "CONFORMAUTH:\n\rAGENTID:" + agent + "\n\rCONNECTIONID:" + connection +
           "\n\rSERVICES:" + services + "\n\rEND.";
}

// The second service has no partner ID and gives its dates as numbers, 45000 and 45365,5.
const std::string kTwoServices =
    ServiceFields(kCodeA, kIdA, "P-1", Cp("Бухгалтерия\nКонсультации по учёту\rПартнёр")) +
    ServiceFields(kCodeB, kIdB, "", Cp("Право\nЮридическая помощь\rДругой партнёр"),
                  "\v45000\v45365,5");

const std::string kUnknown = ShowOk("Неизвестная ошибка"_cp);

TEST_F(ProtocolTest, UserAuthStoresIdentityAndServices) {
    // Blank lines of any kind before the reply do not matter.
    server.Set("USERAUTH", "\r\n\n\r\r" + AuthReply(kTwoServices));
    ASSERT_TRUE(UserAuth("login", "secret"));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(AgentID.get(), "654321");
    EXPECT_EQ(ConnectionID.get(), "conn-42");
    auto s = CopyServices();
    ASSERT_EQ(s.size(), 2u);
    // ServicesCount follows the parsed list.
    EXPECT_EQ(ServicesCount.load(), 2);
    EXPECT_EQ(s[0].code, kCodeA);
    EXPECT_EQ(s[0].IDSrvc, kIdA);
    EXPECT_EQ(s[0].IDPartner, "P-1");
    EXPECT_EQ(s[0].Name, Cp("Бухгалтерия"));
    EXPECT_EQ(s[0].FullServiceTitle, Cp("Консультации по учёту"));
    EXPECT_EQ(s[0].servicepartner, Cp("Партнёр"));
    EXPECT_EQ(s[0].starts, platform::EncodeDateTime({2026, 1, 1}));
    EXPECT_EQ(s[0].expiries, platform::EncodeDateTime({2027, 12, 31}));
    EXPECT_EQ(s[1].IDPartner, "");
    EXPECT_EQ(s[1].Name, Cp("Право"));
    // Numeric dates are used as date values as they stand, and the comma in "45365,5" is read as a
    // decimal point, giving 45365.5.
    EXPECT_EQ(s[1].starts, 45000.0);
    EXPECT_EQ(s[1].expiries, 45365.5);
}

TEST_F(ProtocolTest, UserAuthEdgeReplies) {
    // No services at all.
    server.Set("USERAUTH", AuthReply(""));
    ASSERT_TRUE(UserAuth("l", "p"));
    EXPECT_EQ(ServicesCount.load(), 0);
    EXPECT_TRUE(CopyServices().empty());
    // A second field without LF before its CR: no name, the whole text is the title.
    server.Set("USERAUTH", AuthReply(ServiceFields(kCodeA, kIdA, "", Cp("Всё сразу\rП"))));
    ASSERT_TRUE(UserAuth("l", "p"));
    auto s = CopyServices();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Name, "");
    EXPECT_EQ(s[0].FullServiceTitle, Cp("Всё сразу"));
    EXPECT_EQ(s[0].servicepartner, Cp("П"));
}

// A successful login first sets the baseline. Each bad reply after it must return false, show
// exactly one box, and leave the agent id, the connection id and both services as they were.
TEST_F(ProtocolTest, UserAuthErrorsAndBadRepliesLeaveTheSessionAlone) {
    server.Set("USERAUTH", AuthReply(kTwoServices));
    ASSERT_TRUE(UserAuth("l", "p"));
    // Clears the events from the baseline login.
    Events();
    struct {
        const char* name;
        std::string reply;
        std::string shown;
    } cases[] = {
        {"wrong password", "ERROR:\n\r1\n\rEND.", ShowOk("Неправильный пароль"_cp)},
        {"unregistered", "ERROR:\n\r0\n\rEND.",
         ShowOk("Устройство не зарегистрировано в системе"_cp)},
        {"bad service code", "\n\rERROR:\n\r3\n\rEND.",
         ShowOk("Неправильный код авторизации услуги"_cp)},
        {"code 6", "ERROR:\n\r6\n\rEND.", kUnknown},
        {"code not a number", "ERROR:\n\rабв\n\rEND.", kUnknown},
        {"empty code", "ERROR:\n\r\n\rEND.", kUnknown},
        {"blank after END.", AuthReply(kTwoServices) + " ", kUnknown},
        {"other keyword", "CONFORMAUTX:\n\rAGENTID:1\n\rEND.", kUnknown},
        {"empty", "", kUnknown},
        {"cut inside the labels", "CONFORMAUTH:\n\rAGENTID:1END.", kUnknown},
        {"no line after the number", "CONFORMAUTH:\n\rAGENTID:999999END.", kUnknown},
        {"code too short", AuthReply(ServiceFields(kCodeA.substr(1), kIdA, "", "N\nT\rP")),
         kUnknown},
        {"missing VT", AuthReply(ServiceFields(kCodeA, kIdA, "", "N\nT\rP", "01.01.2026")),
         kUnknown},
        {"missing inner VT", AuthReply(ServiceFields(kCodeA, kIdA, "", "N\nT\rP", "\v01.01.2026")),
         kUnknown},
        {"bad date",
         AuthReply(ServiceFields(kCodeA, kIdA, "", "N\nT\rP", "\v31.02.2026\v01.01.2027")),
         kUnknown},
        {"cut service list", AuthReply(kTwoServices.substr(0, kTwoServices.size() - 30)), kUnknown},
        {"odd field count", AuthReply(kCodeA + kIdA + "\t"), kUnknown},
    };
    // The same session checks run after every case, so a partly applied bad reply would show up in
    // the first case after it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("USERAUTH", c.reply);
        EXPECT_FALSE(UserAuth("l", "p"));
        EXPECT_EQ(Events(), std::vector<std::string>{c.shown});
        EXPECT_EQ(AgentID.get(), "654321");
        EXPECT_EQ(ConnectionID.get(), "conn-42");
        auto s = CopyServices();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[1].Name, Cp("Право"));
    }
}

// Services are matched by IDSrvc, not by position or code. B moves to index 0 and keeps its draft,
// specialist and unseen flag. A's identifier is gone, so its draft and rows go with it. C reuses
// A's code under a new identifier and starts empty.
TEST_F(ProtocolTest, ALaterLoginKeepsWhatEachServiceHeldByItsIdentifier) {
    server.Set("USERAUTH", AuthReply(kTwoServices));
    ASSERT_TRUE(UserAuth("l", "p"));
    {
        std::lock_guard lock(ServicesLock);
        Services[0].mess = {TMess{"", "01.06.2026", "", "", "", false}};
        Services[0].UnSent = "draft A";
        Services[1].UnSent = "draft B";
        Services[1].ActiveSpecialist = "Specialist B";
        Services[1].UnSeenMess = true;
    }
    // B moves to the front, A goes, C is new.
    server.Set("USERAUTH", AuthReply(ServiceFields(kCodeB, kIdB, "", "B\nB\rP") +
                                     ServiceFields(kCodeA, std::string(36, 'c'), "", "C\nC\rP")));
    ASSERT_TRUE(UserAuth("l", "p"));
    auto s = CopyServices();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].IDSrvc, kIdB);
    EXPECT_EQ(s[0].UnSent, "draft B");
    EXPECT_EQ(s[0].ActiveSpecialist, "Specialist B");
    EXPECT_TRUE(s[0].UnSeenMess);
    EXPECT_TRUE(s[0].mess.empty());
    EXPECT_EQ(s[1].IDSrvc, std::string(36, 'c'));
    EXPECT_EQ(s[1].UnSent, "");
    EXPECT_TRUE(s[1].mess.empty());
}

// The cases share state and run in order: each expected specialist is what Services[1] holds after
// that case. A failing case leaves the value from the one before, such as "X" after the
// hexadecimal case.
TEST_F(ProtocolTest, RingConformReplies) {
    {
        std::lock_guard lock(ServicesLock);
        Services.resize(2);
        Services[1].ActiveSpecialist = "before";
    }
    struct {
        const char* name;
        std::string reply;
        int index;
        std::int32_t result;
        std::string specialist; // of Services[1] afterwards
        std::vector<std::string> events;
    } cases[] = {
        {"number and name",
         "SIPNUMBER:\n\r000123" + Cp("Иванов\tИван") + "\n\rEND.",
         1,
         123,
         Cp("Иванов Иван"),
         {}},
        {"no specialist", "SIPNUMBER:\n\r    -1\n\rEND.", 1, -1, Cp("Иванов Иван"), {}},
        {"hexadecimal", "SIPNUMBER:\n\r$0001FX\n\rEND.", 1, 31, "X", {}},
        {"index out of range", "SIPNUMBER:\n\r000124Y\n\rEND.", 7, 124, "X", {}},
        {"not a number", "SIPNUMBER:\n\r12ab56Z\n\rEND.", 1, -1, "X", {kUnknown}},
        {"empty payload", "SIPNUMBER:\n\r\n\rEND.", 1, -1, "X", {kUnknown}},
        {"error", "ERROR:\n\r3\n\rEND.", 1, -1, "X", {}},
        {"unrecognised", "SIPNUMBER:000123", 1, -1, "X", {kUnknown}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("RINGCONFORM", c.reply);
        EXPECT_EQ(RingConform("code", "conn", c.index), c.result);
        EXPECT_EQ(Events(), c.events);
        EXPECT_EQ(CopyServices()[1].ActiveSpecialist, c.specialist);
    }
}

// The payload has eight TAB-separated fields; the last one, the remainder, takes everything after
// the seventh TAB.
TEST_F(ProtocolTest, GetNameReplies) {
    TUserProfile p;
    server.Set("GETNAME", "SENDNAME:\n\r" +
                              Cp("Иванов\tИван\tИванович\tf4\tf5\tООО Ромашка\tf7\tостаток") +
                              "\n\rEND.");
    ASSERT_TRUE(GetName("654321", p));
    EXPECT_EQ(p.Surname, Cp("Иванов"));
    EXPECT_EQ(p.GivenName, Cp("Иван"));
    EXPECT_EQ(p.Patronymic, Cp("Иванович"));
    EXPECT_EQ(p.Field4, "f4");
    EXPECT_EQ(p.Field5, "f5");
    EXPECT_EQ(p.Organization, Cp("ООО Ромашка"));
    EXPECT_EQ(p.Field7, "f7");
    EXPECT_EQ(p.Remainder, Cp("остаток"));

    // Fewer TABs: once none is left every field is empty and the rest is the remainder;
    // fields are cut to their sizes.
    server.Set("GETNAME", "SENDNAME:\n\r" + std::string(150, 'S') + "\t" + std::string(30, '5') +
                              "\tlast part\n\rEND.");
    ASSERT_TRUE(GetName("654321", p));
    EXPECT_EQ(p.Surname, std::string(100, 'S'));
    EXPECT_EQ(p.GivenName, std::string(30, '5'));
    EXPECT_EQ(p.Patronymic, "");
    EXPECT_EQ(p.Organization, "");
    EXPECT_EQ(p.Remainder, "last part");
    EXPECT_TRUE(Events().empty());

    // Neither failure changes the profile. An ERROR reply returns false with no box, while an
    // unframed reply shows the unknown-error box.
    TUserProfile before = p;
    server.Set("GETNAME", "ERROR:\n\r4\n\rEND.");
    EXPECT_FALSE(GetName("654321", p));
    EXPECT_TRUE(Events().empty());
    server.Set("GETNAME", "SENDNAME:\n\rX");
    EXPECT_FALSE(GetName("654321", p));
    EXPECT_EQ(Events(), std::vector<std::string>{kUnknown});
    EXPECT_EQ(p, before);
}

// The reply is split at "\n\r" into four parts with no check for a frame; a title longer than 50
// characters is cut to 50.
TEST_F(ProtocolTest, ServicePartnerReplies) {
    struct {
        const char* name;
        std::string reply;
        TPartnerInfo expected;
    } cases[] = {
        {"four parts",
         Cp("Партнёр\n\rМосква\n\rp@example.invalid\n\r+7 495 000-00-00 доб. 123"),
         {Cp("Партнёр"), Cp("Москва"), "p@example.invalid", Cp("+7 495 000-00-00 доб")}},
        {"framed reply of another request",
         "SENDNAME:\n\rA\tB\n\rEND.",
         {"SENDNAME:", "A\tB", "", "ND."}},
        {"no line ends", "abcdef", {"", "", "", "def"}},
        {"empty", "", {}},
        {"long title", std::string(60, 'T') + "\n\r\n\r\n\r", {std::string(50, 'T'), "", "", ""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("GETSERVICEPARTNER", c.reply);
        GetServicePartner("123456");
        EXPECT_EQ(PartnerInfo.get(), c.expected);
    }
    // None of these replies shows a box, not even one framed for another request.
    EXPECT_TRUE(Events().empty());
}

TEST_F(ProtocolTest, ServerDateAndClockOffset) {
    struct {
        std::string reply;
        // Accepted forms are date and time, date alone, or a day number with a decimal comma. An
        // impossible date or hour, a word, an empty payload or an unframed reply gives nullopt.
        std::optional<platform::TDateTime> expected;
    } cases[] = {
        {"SENDDATE:\n\r01.06.2026 12:30:15\n\rEND.",
         platform::EncodeDateTime({2026, 6, 1, 12, 30, 15})},
        {"SENDDATE:\n\r01.06.2026\n\rEND.", platform::EncodeDateTime({2026, 6, 1})},
        {"SENDDATE:\n\r46174,25\n\rEND.", 46174.25},
        {"SENDDATE:\n\r31.02.2026 10:00:00\n\rEND.", std::nullopt},
        {"SENDDATE:\n\r01.06.2026 25:00:00\n\rEND.", std::nullopt},
        {"SENDDATE:\n\rtoday\n\rEND.", std::nullopt},
        {"SENDDATE:\n\r\n\rEND.", std::nullopt},
        {"01.06.2026 12:30:15", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        server.Set("GETDATE", c.reply);
        EXPECT_EQ(GetServerDate(), c.expected);
    }

    platform::FakeClock clock;
    clock.local = platform::EncodeDateTime({2026, 6, 3, 14, 0, 0});
    // FakeClock sets the local time, so the shift is computed from fixed values.
    platform::SetClock(&clock);
    server.Set("GETDATE", "SENDDATE:\n\r01.06.2026 12:00:00\n\rEND.");
    ASSERT_TRUE(UpdateServerTimeShift());
    // Whole days of difference do not count: 3 hours minus the 2 hours the server is behind.
    EXPECT_NEAR(ServerTimeShift.load(), 0.125 - 2.0 / 24, 1e-9);
    // A reply that cannot be read returns false and keeps the previous shift.
    double kept = ServerTimeShift.load();
    server.Set("GETDATE", "SENDDATE:\n\rnot a date\n\rEND.");
    EXPECT_FALSE(UpdateServerTimeShift());
    EXPECT_EQ(ServerTimeShift.load(), kept);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ProtocolTest, SmallReplies) {
    struct {
        std::string reply;
        // Only a framed number is a registration result. " 1" counts because leading spaces are
        // allowed, while text, an ERROR reply or an empty reply all give 2.
        std::int32_t registration;
    } registrations[] = {
        {"CONFORMREGISTRATION:\n\r0\n\rEND.", 0},
        {"CONFORMREGISTRATION:\n\r 1\n\rEND.", 1},
        {"CONFORMREGISTRATION:\n\rOK\n\rEND.", 2},
        {"ERROR:\n\r1\n\rEND.", 2},
        {"", 2},
    };
    for (auto& c : registrations) {
        server.Set("CONFORMREGISTRATION", c.reply);
        EXPECT_EQ(ConformRegistration("123456"), c.registration) << c.reply;
    }

    struct {
        std::string reply;
        bool sent;
    } mails[] = {{"1", true}, {"\r\n\n1", true}, {"1\r\n", false}, {"0", false}, {"", false}};
    for (auto& c : mails) {
        server.Set("SENDEMAIL", c.reply);
        EXPECT_EQ(SendEmail("a@b", "s", "b"), c.sent) << c.reply;
    }

    // The whole text is the result, whatever it holds, after the leading line ends.
    server.Set("GETLOGOTITLE", "\n\r" + Cp("Зельвано\tплюс\n\rEND."));
    EXPECT_EQ(GetLogoTitle("123456"), Cp("Зельвано\tплюс\n\rEND."));
    // Leading line ends are stripped and trailing ones are kept.
    server.Set("GETPARTNERMAIL", "\r\npartner@example.invalid\r\n");
    EXPECT_EQ(GetPartnerMail("code", "conn"), "partner@example.invalid\r\n");
    EXPECT_TRUE(Events().empty());
}

TEST_F(ProtocolTest, LogoRefresh) {
    testsupport::TempDir dir;
    std::string logo = dir.file("logo.jpg");
    // The picture begins with "\r\n", so any stripping of leading line ends would alter the stored
    // file.
    std::string picture(300, '\xff');
    picture[1] = '\n'; // raw bytes: no strip, no conversion
    picture[0] = '\r';

    server.Set("GETLOGO", picture);
    GetLogo("123456", logo);
    EXPECT_EQ(testsupport::ReadFile(logo), picture);
    // Only the start of the request is checked here, the case where no logo is stored yet.
    EXPECT_EQ(Only().text.substr(0, 19), "GETLOGO:\\n\\r123456d");

    // The stored logo is current: the request carries its digest, a short reply keeps it.
    server.Set("GETLOGO", "12345678");
    GetLogo("123456", logo);
    EXPECT_EQ(testsupport::ReadFile(logo), picture);
    // The digest is taken over the stored file's bytes, and the 8-byte reply leaves the file
    // untouched.
    EXPECT_EQ(Only().text, "GETLOGO:\\n\\r123456" + MD5Print(MD5String(picture)) + "\\n\\rEND.");

    // An empty reply deletes the stored logo.
    server.Set("GETLOGO", "");
    GetLogo("123456", logo);
    EXPECT_FALSE(std::filesystem::exists(logo));
    EXPECT_TRUE(Events().empty());
}

TEST(ServerErrors, TextsByCode) {
    // Codes 0 to 7 have texts of their own except 6, and 6, 8 and -1 all give the unknown-error
    // text.
    std::pair<int, std::string_view> cases[] = {
        {0, "Устройство не зарегистрировано в системе"_cp},
        {1, "Неправильный пароль"_cp},
        {2, "Не могу подключится к базе данных"_cp},
        {3, "Неправильный код авторизации услуги"_cp},
        {4, "Не могу определить ФИО пользователя"_cp},
        {5, "Не могу определить IP пользователя"_cp},
        {6, "Неизвестная ошибка"_cp},
        {7, "Для этого устройства техническая поддержка пока отсутствует"_cp},
        {8, "Неизвестная ошибка"_cp},
        {-1, "Неизвестная ошибка"_cp},
    };
    for (auto& [code, text] : cases)
        EXPECT_EQ(ServerErrorText(code), text) << code;
    TRecordingUi ui;
    SetClientUi(&ui);
    // ShowServerError shows its text through ShowOk.
    ShowServerError(3);
    SetClientUi(nullptr);
    EXPECT_EQ(ui.Events(),
              std::vector<std::string>{ShowOk("Неправильный код авторизации услуги"_cp)});
}

TEST(Framing, NumbersAndCounts) {
    // Leading spaces and a sign are allowed, but trailing characters are not. "$" and "0x" mark
    // hex, and "$FFFFFFFF" wraps to -1 as 32 bits. Decimal values outside the int32 range, such as
    // 2147483648, give nullopt.
    struct {
        std::string text;
        std::optional<std::int32_t> value;
    } ints[] = {{"0", 0},
                {"  42", 42},
                {"-17", -17},
                {"+5", 5},
                {"$1F", 31},
                {"0x1f", 31},
                {"$FFFFFFFF", -1},
                {"2147483647", 2147483647},
                {"-2147483648", INT32_MIN},
                {"2147483648", std::nullopt},
                {"", std::nullopt},
                {"-", std::nullopt},
                {"12 ", std::nullopt},
                {"1a", std::nullopt},
                {"$", std::nullopt},
                {"99999999999999999999", std::nullopt}};
    for (auto& c : ints)
        EXPECT_EQ(ParseInt32(c.text), c.value) << c.text;
    // Matches do not overlap: five TABs hold two "\t\t". An empty pattern or an empty text counts
    // 0.
    EXPECT_EQ(CountSubstr("\t\t", "\t\t\t\t\t"), 2);
    EXPECT_EQ(CountSubstr("", "abc"), 0);
    EXPECT_EQ(CountSubstr("x", ""), 0);
    EXPECT_TRUE(IsFramed("K:\n\rEND.", "K:"));
    // IsFramed fails when anything, even a space, follows "END.".
    EXPECT_FALSE(IsFramed("K:\n\rEND. ", "K:"));
}

} // namespace

namespace {

// A message box that fails: the request still returns its result, the error is reported.
class FailingUi : public TRecordingUi {
  public:
    // Every ShowOk throws, so a request that shows a box meets the exception.
    void ShowOk(const std::string&) override { throw std::runtime_error("box broken"); }
};

TEST_F(ProtocolTest, AFailingMessageBoxNeverTurnsARequestIntoAThrow) {
    FailingUi failing;
    SetClientUi(&failing);
    std::vector<std::string> reported;
    platform::SetErrorReporter([&](const std::string& t) { reported.push_back(t); });
    // "garbage" makes RingConform show the unknown-error box, so its ShowOk throws.
    server.Set("RINGCONFORM", "garbage");
    // The request still returns -1, and the exception's text reaches the error reporter.
    EXPECT_EQ(RingConform("c", "conn", 0), -1);
    // Reset before the lambda's captured local goes out of scope.
    platform::SetErrorReporter(nullptr);
    EXPECT_EQ(reported, std::vector<std::string>{"box broken"});
}

} // namespace
