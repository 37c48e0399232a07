// A shared library: a whole ELF file for this machine that is no program.
extern "C" int updater_library_answer() {
    return 42;
}
