// The watchdog: the check of one unit and the daemon's main loop.
#pragma once

#include "log.hpp"
#include "notify.hpp"
#include "systemd.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane {

// The watchdog's timing, bounds and log file; the shipped program uses the defaults.
struct WatchSettings {
    std::chrono::nanoseconds period = std::chrono::seconds(60);  // between check passes
    std::chrono::nanoseconds pause = std::chrono::seconds(3);    // after a restart
    std::string logPath{kLogPath};
    std::chrono::milliseconds notifyWait = kNotifyWait;        // for a manager's full queue
    std::chrono::milliseconds restartLimit = kRestartLimit;    // for one systemctl restart
    std::chrono::milliseconds queryLimit = kQueryLimit;        // for every other systemctl call
    std::chrono::milliseconds heldAfter = kHeldAfter;          // then the status names the call
    std::chrono::milliseconds afterNoAnswer = kAfterNoAnswer;  // for listings after a cut-off
    std::chrono::milliseconds outputWait = kOutputWait;        // for room on an output
};

// Sleeps for the whole of `duration` on the monotonic clock, resumed when interrupted.
void sleepFull(std::chrono::nanoseconds duration);

// Restarts `unit` if it has failed and reports the outcome; a healthy unit costs one child.
void checkOne(std::string_view unit, const WatchSettings& settings);

// checkOne with the compiled-in pause and log file.
void checkOne(std::string_view unit);

// The daemon: resolves the catalogue, then checks every period and reloads on SIGHUP; tells
// the manager named by NOTIFY_SOCKET, if any, when it is ready, what it watches and, when it
// asked for it (WATCHDOG_USEC), that the daemon is alive. On SIGTERM it ends a call's running
// child, then itself by that signal.
[[noreturn]] void watchLoop(const WatchSettings& settings);

// watchLoop with the compiled-in period, pause and log file.
[[noreturn]] void watchLoop();

}  // namespace quorvane
