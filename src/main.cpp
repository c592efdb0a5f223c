// quorvane: a minimal service watchdog.

#include "sys.hpp"
#include "version.hpp"
#include "watch.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

using quorvane::writeAll;

void usage() {
    writeAll(STDOUT_FILENO, "quorvane \u2014 a minimal service watchdog\n");
    writeAll(STDOUT_FILENO, "\n");
    writeAll(STDOUT_FILENO, "Usage: quorvane [--version | --daemon]\n");
}

// Puts /dev/null on any of descriptors 0-2 that is closed, so that no file the program
// opens later (the log file, a pipe) can take the place of standard output or error.
void fillStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::close(opened);  // a lower descriptor was free after all
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fillStandardDescriptors();
    // A reader of standard output that goes away must not end the process: writes then fail
    // with EPIPE, which is ignored. Children get the default action back when they start.
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));  // cannot fail for SIGPIPE
    // An ignored SIGCHLD, inherited from whoever started the program, would have the kernel
    // reap every child unasked: no exit status would be left to wait for.
    static_cast<void>(::signal(SIGCHLD, SIG_DFL));
    // Over a file-size limit (ulimit -f, LimitFSIZE=) a write to the log file must fail with
    // EFBIG, to be reported, instead of ending the process. Children get the default back.
    static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
    // A blocked mask inherited from whoever started the program would keep signals such as
    // SIGTERM from ending it: start with none blocked.
    sigset_t none;
    sigemptyset(&none);
    static_cast<void>(::sigprocmask(SIG_SETMASK, &none, nullptr));  // cannot fail with these

    if (argc < 2) {
        usage();
        return EXIT_FAILURE;
    }
    const std::string_view first = argv[1];
    if (first == "-v" || first == "--version") {
        writeAll(STDOUT_FILENO, quorvane::versionLine());
        return EXIT_SUCCESS;
    }
    if (first == "--daemon") {
        quorvane::watchLoop();
    }
    writeAll(STDERR_FILENO, "unknown flag: " + std::string(first) + "\n");
    usage();
    return EXIT_FAILURE;
}
