// Stands in for a newly published program. It answers --version first, as the program does,
// with RECORDER_VERSION, or as RECORDER_ON_VERSION says: "fail" ends with 3, "hang" never
// ends, "ignore" starts as without it, "seal" first leaves in its working folder a folder
// with content closed to everyone (mode 0) and a link to the folder RECORDER_LINK_TO names. Started
// otherwise, it takes the restart mark as the program's main does and writes into "recorded.txt"
// beside its own file the arguments it was started with, one per line, whether it came from an
// update, and whether a program it starts still finds the mark in its environment.
#include "support/InetUpdater.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        const char* how = std::getenv("RECORDER_ON_VERSION");
        std::string mode = how ? how : "";
        if (mode == "fail") return 3;
        if (mode == "hang")
            for (;;)
                ::pause();
        if (mode == "seal") {
            if (::mkdir("sealed", 0700) != 0 || ::mkdir("sealed/inner", 0700) != 0 ||
                !std::ofstream("sealed/inner/file").put('x') || ::chmod("sealed/inner", 0) != 0 ||
                ::chmod("sealed", 0) != 0)
                return 4;
            if (const char* to = std::getenv("RECORDER_LINK_TO"); to && ::symlink(to, "link") != 0)
                return 4;
        }
        if (mode != "ignore") {
            std::printf("%s\n", RECORDER_VERSION);
            return 0;
        }
    }
    bool restarted = TakeRestartMark();
    std::ofstream out("recorded.txt", std::ios::binary);
    for (int i = 0; i < argc; ++i)
        out << argv[i] << '\n';
    out << "restarted=" << (restarted ? "1" : "") << '\n';
    std::string child;
    if (FILE* p = ::popen("printf %s \"${KALVO_UPDATE_RESTARTED-absent}\"", "r")) {
        char buf[64];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            child.append(buf, n);
        ::pclose(p);
    }
    out << "child=" << child << '\n';
    std::printf("RECORDER\n");
    return 0;
}
