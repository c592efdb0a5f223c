#include "watch.hpp"

#include "catalogue.hpp"
#include "notify.hpp"
#include "sys.hpp"
#include "systemd.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace quorvane {

namespace {

timespec toTimespec(std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((duration - seconds).count())};
}

// The kernel objects the loop waits on: SIGHUP as a signalfd (at most one SIGHUP is ever
// pending, so a burst collapses into one reload) and the ticker as a periodic timerfd (one
// read returns all expirations since the last, so missed ticks collapse into one and later
// ticks stay on the grid set at the start).
struct LoopFds {
    UniqueFd signals;
    UniqueFd ticker;
};

[[noreturn]] void giveUp(const Error& error) {
    writeAllWithin(STDERR_FILENO, timestamp() + " cannot run the watch loop: " + error.text + "\n",
                   kOutputWait);
    std::_Exit(EXIT_FAILURE);
}

// The bounds of `settings` for the calls to systemctl, with nobody told of anything.
CallWatch boundsOf(const WatchSettings& settings) {
    CallWatch watch;
    watch.restartLimit = settings.restartLimit;
    watch.queryLimit = settings.queryLimit;
    watch.heldAfter = settings.heldAfter;
    return watch;
}

// Asks the manager for more time for the start or a reload under way, whose resolution may
// outlast the unit's start timeout on a host with thousands of unit files: before each call
// and while it runs, at most once a second, for the call's limit and a minute of room (for the
// next message to follow on a loaded machine). Asked again and again, not once: a manager
// that puts the unit back into its reloading state when the reload command has ended (as
// systemd 252 does) starts the timeout afresh then.
class Extender {
public:
    Extender(const NotifyTarget& manager, std::chrono::milliseconds wait)
        : manager_(manager), wait_(wait) {}

    // A start or a reload begins; `known` tells whether the manager knows of it, and with it
    // whether it may be asked (outside a start or reload it would not know what to extend).
    void begin(bool known) {
        asking_ = known && manager_.length != 0;
        next_ = Clock::now();
    }
    void end() { asking_ = false; }

    void ask(std::chrono::milliseconds limit) {
        if (!asking_ || Clock::now() < next_) {
            return;
        }
        // A manager whose queue stayed full for the whole wait is not waited for again soon.
        const bool sent = notifyExtend(manager_, limit + kRoom, wait_);
        next_ = Clock::now() + (sent ? std::chrono::seconds(1) : kRoom / 2);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kRoom = std::chrono::minutes(1);
    const NotifyTarget& manager_;
    std::chrono::milliseconds wait_;
    bool asking_ = false;
    Clock::time_point next_;
};

LoopFds subscribe(std::chrono::nanoseconds period) {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // Blocked first, so the switch to the default action below can never end the process;
    // the default also undoes an inherited "ignore" (as under nohup), which would discard it.
    // Exactly SIGHUP is blocked: every other signal keeps its default effect.
    if (::sigprocmask(SIG_SETMASK, &hangup, nullptr) != 0) {
        giveUp(errnoError("sigprocmask", errno));
    }
    static_cast<void>(::signal(SIGHUP, SIG_DFL));  // cannot fail for SIGHUP

    LoopFds fds;
    fds.signals = UniqueFd(::signalfd(-1, &hangup, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fds.signals.valid()) {
        giveUp(errnoError("signalfd", errno));
    }
    fds.ticker = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fds.ticker.valid()) {
        giveUp(errnoError("timerfd_create", errno));
    }
    itimerspec every{};
    every.it_interval = toTimespec(period);
    every.it_value = every.it_interval;
    if (::timerfd_settime(fds.ticker.get(), 0, &every, nullptr) != 0) {
        giveUp(errnoError("timerfd_settime", errno));
    }
    return fds;
}

// Takes what is waiting on a non-blocking descriptor; false when nothing was.
template <typename Record>
bool take(int fd) {
    Record record{};
    ssize_t n = -1;
    do {
        n = ::read(fd, &record, sizeof record);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof record);
}

// Runs one event of the loop (a resolution of the catalogue, the check of one unit): memory
// running out in it ends that event, not the daemon. A resolution that fails so keeps the
// old list.
template <typename Event>
void survive(Event&& event) noexcept {
    try {
        event();
    } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): nothing more to do
        // Nothing to report it with: reporting needs memory too. The next event starts afresh.
    }
}

// READY=1 and the status for `watched`, waiting for a busy manager up to the bound of
// `settings`; READY=1 alone, which needs no memory, when the status cannot be had: the
// manager is never left waiting for the start or a reload to end.
void announceReady(const NotifyTarget& manager, const std::vector<std::string>& watched,
                   std::string_view lastCheck, const WatchSettings& settings) noexcept {
    try {
        notifyWatching(manager, watched, lastCheck, settings.notifyWait);
    } catch (const std::bad_alloc&) {
        notify(manager, "READY=1", settings.notifyWait);
    }
}

void reload(std::vector<std::string>& watched, const WatchSettings& settings,
            const NotifyTarget& manager, std::string_view lastCheck, const CallWatch& calls,
            Extender& extender) {
    extender.begin(notifyReloading(manager, settings.notifyWait));
    try {
        watched = resolveCatalogue(calls);
        extender.end();
        logBothAt(settings.logPath,
                  "catalogue reloaded; watching " + std::to_string(watched.size()) + " services",
                  settings.outputWait);
    } catch (const std::bad_alloc&) {
        extender.end();
        announceReady(manager, watched, lastCheck, settings);  // the reload ends, even a failed one
        throw;
    }
    announceReady(manager, watched, lastCheck, settings);
}

}  // namespace

void sleepFull(std::chrono::nanoseconds duration) {
    // A relative sleep, resumed for what the kernel says is left when a signal cuts it short.
    // (Not to an absolute deadline: libfaketime, under which the package's build-time tests run
    // when its reproducibility is checked, shifts absolute deadlines on the monotonic clock even
    // when it is told to leave that clock alone, and such a sleep would end at once.)
    timespec left = toTimespec(duration);
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

namespace {

// checkOne, with its calls bounded and told as `calls` says.
void checkWith(std::string_view unit, const WatchSettings& settings, const CallWatch& calls) {
    if (!isFailed(unit, calls)) {
        return;
    }
    const std::string name(unit);
    const auto log = [&](const std::string& message) {
        logBothAt(settings.logPath, message, settings.outputWait);
    };
    if (auto restarted = restart(unit, calls); !restarted) {
        log(name + " restart command failed: " + restarted.error().text);
        return;
    }
    sleepFull(settings.pause);
    if (isActive(unit, calls)) {
        log(name + " was down; restarted successfully");
    } else {
        log(name + " still down after restart");
    }
}

}  // namespace

void checkOne(std::string_view unit, const WatchSettings& settings) {
    checkWith(unit, settings, boundsOf(settings));
}

void checkOne(std::string_view unit) { checkOne(unit, WatchSettings{}); }

void watchLoop(const WatchSettings& settings) {
    // Taken before the first child starts: none of them may speak to the manager for us.
    const NotifyTarget manager = takeNotifyTarget();
    std::vector<std::string> watched;
    bool started = false;   // whether the first list is built
    std::string lastCheck;  // when the last pass ended; empty before the first

    // A call that waits long is named in the status while it waits. Not waited for: a manager
    // too busy for it misses it, and the pass goes on.
    CallWatch passCalls = boundsOf(settings);
    if (manager.length != 0) {
        passCalls.held = [&](const std::string& doing, std::time_t since) {
            notifyHeld(manager, started, watched, lastCheck,
                       doing + " since " + timestampOf(since));
        };
    }
    // While the list is built for the start or a reload, the manager is asked for the time
    // its calls may take.
    Extender extender(manager, settings.notifyWait);
    CallWatch resolutionCalls = passCalls;
    if (manager.length != 0) {
        resolutionCalls.waiting = [&](std::chrono::milliseconds limit) noexcept {
            try {
                extender.ask(limit);
            } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): asked next time
            }
        };
    }

    // SIGHUP keeps whatever effect it had until the first list is built.
    extender.begin(true);
    survive([&] { watched = resolveCatalogue(resolutionCalls); });
    extender.end();
    const LoopFds fds = subscribe(settings.period);
    // Only now may the manager treat the start as done: a SIGHUP can no longer end the daemon.
    started = true;
    announceReady(manager, watched, lastCheck, settings);

    for (;;) {
        // One blocking wait with no timeout: idle costs nothing between ticks.
        std::array<pollfd, 2> ready{pollfd{fds.ticker.get(), POLLIN, 0},
                                    pollfd{fds.signals.get(), POLLIN, 0}};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno != EINTR) {
                sleepFull(std::chrono::seconds(1));  // a transient shortage; try again
            }
            continue;
        }
        // Both may be ready: a reload that waited for the last pass goes first, so the next
        // pass already walks the new list; each turn takes at most one of each, so neither
        // can starve the other.
        if ((ready[1].revents & POLLIN) != 0 && take<signalfd_siginfo>(fds.signals.get())) {
            survive(
                [&] { reload(watched, settings, manager, lastCheck, resolutionCalls, extender); });
        }
        if ((ready[0].revents & POLLIN) != 0 && take<std::uint64_t>(fds.ticker.get())) {
            // Memory running out in the check of one unit skips only that unit.
            for (const auto& unit : watched) {
                survive([&] { checkWith(unit, settings, passCalls); });
            }
            if (manager.length != 0) {
                // Not waited for: a manager too busy for it gets the next pass's. READY=1 with
                // it mends a READY that the start or a reload could not deliver in time, and
                // it drops what a held call said.
                survive([&] {
                    lastCheck = timestamp();
                    notifyWatching(manager, watched, lastCheck);
                });
            }
        }
    }
}

void watchLoop() { watchLoop(WatchSettings{}); }

}  // namespace quorvane
