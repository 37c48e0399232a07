// Stands in for a newly published program: writes the arguments it was started with, one
// per line, and whether it learnt that it comes from an update, into "recorded.txt" beside
// its own file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::ofstream out(self.parent_path() / "recorded.txt", std::ios::binary);
    for (int i = 0; i < argc; ++i)
        out << argv[i] << '\n';
    const char* mark = std::getenv("KALVO_UPDATE_RESTARTED");
    out << "restarted=" << (mark ? mark : "") << '\n';
    std::printf("RECORDER\n");
    return 0;
}
