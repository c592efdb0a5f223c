// quorvane: a minimal service watchdog.

#include "sys.hpp"
#include "version.hpp"
#include "watch.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using quorvane::writeAll;

void usage() {
    writeAll(STDOUT_FILENO, "quorvane \u2014 a minimal service watchdog\n");
    writeAll(STDOUT_FILENO, "\n");
    writeAll(STDOUT_FILENO, "Usage: quorvane [--version | --daemon]\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before any output: a standard descriptor the parent left closed is opened on /dev/null,
    // so that no file or socket opened later takes its number and receives text meant for standard
    // output or error.
    quorvane::startClean();
    if (argc < 2) {
        usage();
        return EXIT_FAILURE;
    }
    // Only the first argument decides; any further ones are ignored.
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
