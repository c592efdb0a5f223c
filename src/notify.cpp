/*
 * Turns the daemon's state into short text datagrams and sends them to the service manager over a
 * Unix socket. notifyTargetFrom packs the address into a NotifyTarget whose zero length means
 * nowhere; notify, where the datagrams are sent, refuses such a target, and the callers that
 * format text test for it first to spare the work. No descriptor outlives a message.
 * takeNotifyTarget and takeWatchdogInterval remove the variables they read, so their results must
 * be kept: a second call finds nothing.
 */
#include "notify.hpp"

#include "sys.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace quorvane {

namespace {

constexpr std::string_view kStatusPrefix = "READY=1\nSTATUS=";

// Both measures and writes the count in statusText, so the space reserved there matches the text
// added.
std::string moreText(std::size_t count) { return " and " + std::to_string(count) + " more"; }

}  // namespace

NotifyTarget notifyTargetFrom(const char* value) {
    if (value == nullptr) {
        return {};
    }
    const std::string_view name(value);
    NotifyTarget target;
    target.address.sun_family = AF_UNIX;
    constexpr std::size_t room = sizeof target.address.sun_path;
    if (name.starts_with('/') && name.size() < room) {
        // A path: NUL-terminated within sun_path.
        name.copy(target.address.sun_path, name.size());
        // The length counts the final NUL, which the zeroed address already holds; the strict size
        // test above keeps a byte for it.
        target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    } else if (name.starts_with('@') && name.size() > 1 && name.size() <= room) {
        // An abstract name: a NUL, then the name's bytes, its length given by the address's.
        target.address.sun_path[0] = '\0';
        name.substr(1).copy(target.address.sun_path + 1, name.size() - 1);
        // The leading NUL takes the place of '@', so the size stays the same: "@ab" counts three
        // bytes. A NUL counted at the end would become part of the name.
        target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    return target;
}

NotifyTarget takeNotifyTarget() {
    // The target holds its own copy of the address, because the pointer from getenv may not be
    // used once the variable is removed.
    const NotifyTarget target = notifyTargetFrom(std::getenv("NOTIFY_SOCKET"));
    ::unsetenv("NOTIFY_SOCKET");  // fails only for a malformed name
    return target;
}

bool notify(const NotifyTarget& target, std::string_view message, std::chrono::milliseconds wait) {
    if (target.length == 0) {
        return false;
    }
    const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return false;
    }
    // Connected, so that poll can tell when the receiver's queue has room again.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    const auto* address = reinterpret_cast<const sockaddr*>(&target.address);
    if (::connect(socket.get(), address, target.length) != 0) {
        return false;  // no such socket, or nobody bound to it
    }
    // Fixed once, so interruptions and repeated full queues cannot stretch the total wait. Sending
    // comes before the deadline is looked at, so a zero wait still gets one attempt.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return false;
        }
        // The queue is full: wait for room until the deadline, never longer.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd room{socket.get(), POLLOUT, 0};
        if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
    }
}

std::string statusText(const std::vector<std::string>& watched, std::string_view lastCheck,
                       std::size_t room, std::string_view tail) {
    const std::size_t count = watched.size();
    std::string text =
        "watching " + std::to_string(count) + (count == 1 ? " service" : " services");
    std::string end;
    if (!lastCheck.empty()) {
        end = "; last check ";
        end += lastCheck;
    }
    if (!tail.empty()) {
        end += "; ";
        end += tail;
    }
    // The count of services is never cut, only what follows it: "watching 2 services" takes 19
    // bytes, so a room of 30 leaves 11 for the ending.
    if (text.size() + end.size() > room) {
        end = std::string(cutVisible(end, room > text.size() ? room - text.size() : 0));
    }
    std::vector<std::string> shown;
    shown.reserve(count);
    std::size_t width = 0;
    for (const auto& name : watched) {
        shown.push_back(visible(name));
        // One separator byte per name; the first name's ": " needs one more, added in the test
        // below. For nginx and redis-server: 6 + 13 + 1 = 20 bytes.
        width += 1 + shown.back().size();
    }
    std::string names;
    if (text.size() + width + (count > 0 ? 1 : 0) + end.size() <= room) {
        for (const auto& name : shown) {
            names += names.empty() ? ": " : " ";
            names += name;
        }
    } else {
        // Too long for the manager: as many names, in order, as fit with the count of the rest.
        std::size_t kept = 0;
        for (const auto& name : shown) {
            // Each name is tried as if it were the last one shown, with the count of those after
            // it, so stopping at the next name still leaves room for that count. The whole list
            // has already failed to fit, so at least one name is left over.
            const std::size_t fits = text.size() + names.size() + (names.empty() ? 2 : 1) +
                                     name.size() + moreText(count - kept - 1).size() + end.size();
            if (fits > room) {
                break;
            }
            names += names.empty() ? ": " : " ";
            names += name;
            ++kept;
        }
        // With no name kept, the list is left out altogether, since the text already gives the
        // total.
        if (kept > 0) {
            names += moreText(count - kept);
        }
    }
    text += names;
    text += end;
    return text;
}

void notifyWatching(const NotifyTarget& target, const std::vector<std::string>& watched,
                    std::string_view lastCheck, std::chrono::milliseconds wait,
                    std::string_view tail) {
    if (target.length == 0) {
        return;
    }
    std::string message(kStatusPrefix);
    message += statusText(watched, lastCheck, kNotifyMessageMax - kStatusPrefix.size(), tail);
    notify(target, message, wait);
}

void notifyStatus(const NotifyTarget& target, bool started, const std::vector<std::string>& watched,
                  std::string_view lastCheck, std::string_view tail) {
    if (target.length == 0) {
        return;
    }
    constexpr std::string_view prefix = "STATUS=";
    std::string message(prefix);
    if (started) {
        message += statusText(watched, lastCheck, kNotifyMessageMax - prefix.size(), tail);
    } else {
        message += "starting";
        if (!tail.empty()) {
            message += "; ";
            // The size is taken after "; " was added: 17 bytes are used, which leaves 4079 for the
            // tail.
            message += cutVisible(tail, kNotifyMessageMax - message.size());
        }
    }
    notify(target, message);
}

bool notifyExtend(const NotifyTarget& target, std::chrono::microseconds extension,
                  std::chrono::milliseconds wait) {
    if (target.length == 0) {
        return false;
    }
    return notify(target, "EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count()), wait);
}

bool notifyReloading(const NotifyTarget& target, std::chrono::milliseconds wait) {
    if (target.length == 0) {
        return false;
    }
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));  // cannot fail for this clock
    // Widened before multiplying, so a narrow time_t cannot overflow. 12 s and 345678901 ns give
    // 12345678.
    const long long micros =
        (static_cast<long long>(now.tv_sec) * 1'000'000LL) + (now.tv_nsec / 1000);
    return notify(target, "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros), wait);
}

std::chrono::microseconds watchdogIntervalFrom(const char* usec, const char* pid, pid_t self) {
    const auto number = [](const char* text) -> std::optional<unsigned long long> {
        // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so
        // the first character must be a digit.
        if (text == nullptr || *text < '0' || *text > '9') {
            return std::nullopt;
        }
        // strtoull reports overflow only through errno and leaves it alone on success, so an older
        // error must be cleared first.
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (errno != 0 || *end != '\0') {
            return std::nullopt;
        }
        return value;
    };
    // An unreadable pid gives an empty optional, which equals no number, and so also counts as
    // another process.
    if (pid != nullptr && number(pid) != static_cast<unsigned long long>(self)) {
        return {};  // meant for another process
    }
    const auto interval = number(usec);
    if (!interval || *interval == 0) {
        return {};
    }
    // Up to 2^64 - 1, as the manager may pass it: the longest this type holds stands for more.
    constexpr auto longest =
        static_cast<unsigned long long>(std::chrono::microseconds::max().count());
    // Without the cap, a value above the signed maximum would turn negative in the cast.
    return std::chrono::microseconds(static_cast<long long>(std::min(*interval, longest)));
}

std::chrono::microseconds takeWatchdogInterval() {
    const auto interval =
        watchdogIntervalFrom(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    return interval;
}

bool notifyWatchdog(const NotifyTarget& target) { return notify(target, "WATCHDOG=1"); }

}  // namespace quorvane
