// The daemon as shipped but for the restart limit, 20 s instead of 20 minutes: for scenarios
// under a real manager with a start that never ends, which cannot wait for the real limit.
// Run as `short_limits_daemon --daemon`, in place of /usr/sbin/quorvane under the shipped unit.

#include "sys.hpp"
#include "watch.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    quorvane::startClean();
    if (argc < 2 || std::string_view(argv[1]) != "--daemon") {
        return EXIT_FAILURE;
    }
    quorvane::WatchSettings settings;
    settings.restartLimit = std::chrono::seconds(20);
    quorvane::watchLoop(settings);
}
