// Notifications to the service manager that started the daemon: readiness around reloads and
// a one-line status, each message one datagram to the socket named by NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <vector>

namespace quorvane {

// Where notifications go; `length` 0 means nowhere, and then nothing is ever sent.
struct NotifyTarget {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The socket named by `value`: an absolute path, or "@name" for an abstract one. Anything
// else (null, empty, relative, too long for a socket address) names nowhere.
NotifyTarget notifyTargetFrom(const char* value);

// notifyTargetFrom with this process's NOTIFY_SOCKET, which is then removed from the
// environment: the socket is the daemon's alone, and no child started later speaks there.
NotifyTarget takeNotifyTarget();

// How long a message that starts or ends a reload, or ends the start, may wait for a
// manager whose queue is full: long enough for a busy manager to catch up, and bounded.
inline constexpr std::chrono::milliseconds kNotifyWait = std::chrono::seconds(5);

// Sends `message` as one datagram from a socket opened for it. While the receiver's queue
// is full it waits at most `wait` (none by default) for room, then gives up; every failure
// (missing socket, not a socket, a queue that stays full) is ignored silently. True when the
// datagram was sent.
bool notify(const NotifyTarget& target, std::string_view message,
            std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

// The longest notification the service manager takes: a longer datagram is dropped whole.
inline constexpr std::size_t kNotifyMessageMax = 4096;

// The status line for `watched` ("watching 2 services: nginx redis-server"), every name in
// order and made visible, then "; last check <lastCheck>" unless `lastCheck` is empty and
// "; <tail>" (visible text) unless `tail` is; only when that is longer than `room` bytes are
// the names past it dropped and counted ("... and 4 more"), and the tail cut (never inside a
// character or an escape) when even no name leaves room for it.
std::string statusText(const std::vector<std::string>& watched, std::string_view lastCheck,
                       std::size_t room, std::string_view tail = {});

// "READY=1" and the status line, as one message to `target` sent as notify sends it, within
// kNotifyMessageMax bytes; nothing is built when the target is nowhere. READY=1 goes with every
// status, so that a manager that lost one learns at the next that the daemon is up.
void notifyWatching(const NotifyTarget& target, const std::vector<std::string>& watched,
                    std::string_view lastCheck,
                    std::chrono::milliseconds wait = std::chrono::milliseconds::zero(),
                    std::string_view tail = {});

// The status line alone, without READY=1, not waited for: said while the daemon is busy
// ("...; restarting docker since 2026-12-17T10:04:00Z"). Before the first list is built
// (`started` false) it is "starting", and "starting; <tail>" with a tail.
void notifyStatus(const NotifyTarget& target, bool started, const std::vector<std::string>& watched,
                  std::string_view lastCheck, std::string_view tail);

// "EXTEND_TIMEOUT_USEC=" for `extension`: the start or reload under way may take that much
// longer before the next message. True when sent.
bool notifyExtend(const NotifyTarget& target, std::chrono::microseconds extension,
                  std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

// "RELOADING=1" with the monotonic clock in microseconds, sent before a reload starts. True
// when sent (the manager then knows that a reload is under way).
bool notifyReloading(const NotifyTarget& target,
                     std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

// How often the manager wants to hear WATCHDOG=1: `usec` (WATCHDOG_USEC, at most the longest
// time the result holds) when `pid` (WATCHDOG_PID) is null or names `self`; zero, no watchdog,
// when either says otherwise or `usec` is no positive decimal number below 2^64.
std::chrono::microseconds watchdogIntervalFrom(const char* usec, const char* pid, pid_t self);

// watchdogIntervalFrom with this process's WATCHDOG_USEC and WATCHDOG_PID, which are then
// removed from the environment: no child started later is taken for the one watched.
std::chrono::microseconds takeWatchdogInterval();

// "WATCHDOG=1", not waited for: the daemon is alive. True when sent.
bool notifyWatchdog(const NotifyTarget& target);

}  // namespace quorvane
