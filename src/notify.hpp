// Notifications to the service manager that started the daemon: readiness around reloads and
// a one-line status, each message one datagram to the socket named by NOTIFY_SOCKET.
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>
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

// notifyTargetFrom with this process's NOTIFY_SOCKET.
NotifyTarget notifyTargetFromEnvironment();

// Sends `message` as one datagram from a socket opened for it, without waiting on a busy
// receiver; every failure (missing socket, not a socket, full queue) is ignored silently.
void notify(const NotifyTarget& target, std::string_view message);

// The status line for `watched` ("watching 2 services: nginx redis-server"), names dropped
// past a width that fits one line of `systemctl status` ("... and 4 more"), then
// "; last check <lastCheck>" unless `lastCheck` is empty.
std::string statusText(const std::vector<std::string>& watched, std::string_view lastCheck);

// "READY=1", when `ready`, and the status line, as one message to `target`; nothing is built
// when the target is nowhere.
void notifyWatching(const NotifyTarget& target, bool ready, const std::vector<std::string>& watched,
                    std::string_view lastCheck);

// "RELOADING=1" with the monotonic clock in microseconds, sent before a reload starts.
void notifyReloading(const NotifyTarget& target);

}  // namespace quorvane
