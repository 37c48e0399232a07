// The program takes its date, time and number separators from the user's locale when it
// starts: under a Russian locale the splitter share it stores at the end carries the comma.
#include "tests/windows/e2e/ProgramRun.h"

#include <csignal>

using namespace testsupport;
using namespace mainwintest;

namespace {

class ProgramLocale : public ProgramUnderXvfb {};

TEST_F(ProgramLocale, ReadAtStart) {
    // The machine need not have the locale installed: it is compiled into the test's folder.
    std::filesystem::create_directories(dir.file("locale"));
    Process compile({"localedef", "-i", "ru_RU", "-f", "UTF-8", dir.file("locale/ru_RU.UTF-8")},
                    dir.file("localedef.log"));
    if (compile.wait(120s) != 0 ||
        !std::filesystem::exists(dir.file("locale/ru_RU.UTF-8/LC_NUMERIC")))
        GTEST_SKIP() << "the Russian locale cannot be compiled here: " << compile.log();
    auto env = Env();
    env["LOCPATH"] = dir.file("locale");
    env["LC_ALL"] = "ru_RU.UTF-8";
    Process program_({program}, dir.file("kalvo3.log"), env, dir.path().string());
    ASSERT_GT(program_.pid(), 0);
    ASSERT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 60s)) << program_.log();
    ASSERT_EQ(::kill(program_.pid(), SIGTERM), 0);
    EXPECT_EQ(program_.wait(60s), 0) << program_.log();
    const std::string ini = ReadFile(dir.file("Oskel.ini"));
    EXPECT_NE(ini.find("Splitter2Pos=0,3357"), std::string::npos) << ini;
}

} // namespace
