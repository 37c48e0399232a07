/* Preloaded into the program under test, it stands for a system that refuses to start the
 * new program after an update: every execve fails with EACCES. With EXEC_FAILS_WHEN=<absolute
 * path>, the call first waits (up to two minutes) until that file exists, so that a test may
 * act while the program is about to restart. Built without sanitizers: a preloaded library
 * must not bring a sanitizer runtime of its own. */
#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int execve(const char* path, char* const argv[], char* const envp[]) {
    (void)path;
    (void)argv;
    (void)envp;
    const char* when = getenv("EXEC_FAILS_WHEN");
    for (int i = 0; when && when[0] == '/' && i < 1200 && access(when, F_OK) != 0; ++i) {
        struct timespec slice = {0, 100 * 1000 * 1000};
        nanosleep(&slice, NULL);
    }
    errno = EACCES;
    return -1;
}
