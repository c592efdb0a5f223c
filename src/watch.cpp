#include "watch.hpp"

#include "catalogue.hpp"
#include "notify.hpp"
#include "sys.hpp"
#include "systemd.hpp"
#include "text.hpp"

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// Sleeps `duration` whole, unless a signal that ends the daemon arrives on signalfd `endOn`
// (-1: none), which ends it then.
void sleepUnlessEnded(std::chrono::nanoseconds duration, int endOn) {
    if (endOn < 0) {
        sleepFull(duration);
        return;
    }
    const auto start = Clock::now();
    for (;;) {
        const auto left = duration - (Clock::now() - start);
        if (left <= std::chrono::nanoseconds::zero()) {
            return;
        }
        // poll, not ppoll: glibc before 2.37 (Debian 12) gives a 32-bit architecture built
        // with _TIME_BITS=64 and _FORTIFY_SOURCE a ppoll that reads the 64-bit timespec as a
        // 32-bit one, so that the part of a second is lost and the wait spins. (At most 1,000 s
        // a poll; the loop waits the rest.)
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd ending{endOn, POLLIN, 0};
        const int polled =
            ::poll(&ending, 1, static_cast<int>(std::min<std::int64_t>(wait, 1000000)));
        if (polled > 0) {
            if (const int signo = takeSignal(endOn); signo != 0) {
                endBySignal(signo);
            }
        } else if (polled < 0 && errno != EINTR) {
            sleepFull(left);  // a transient shortage: the rest unwatched
            return;
        }
    }
}

// SIGTERM, which stops the daemon, blocked and taken from a signalfd, so that a call's child is
// ended and reaped before the daemon ends by it. Without a signalfd, SIGTERM keeps its default
// effect.
UniqueFd watchForEnd() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &term, nullptr) != 0) {
        return {};
    }
    UniqueFd fd(::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid()) {
        static_cast<void>(::sigprocmask(SIG_UNBLOCK, &term, nullptr));  // cannot fail so
    }
    return fd;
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
    watch.afterNoAnswer = settings.afterNoAnswer;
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
    static constexpr std::chrono::milliseconds kRoom = std::chrono::minutes(1);
    const NotifyTarget& manager_;
    std::chrono::milliseconds wait_;
    bool asking_ = false;
    Clock::time_point next_;
};

// The manager's watchdog, when it asked for one: WATCHDOG=1 whenever the daemon gets round to
// it and a quarter of the watchdog time has passed since the last, so that the loop's tick
// carries it when the watchdog time is at least 4/3 of the period, and a call, a pause or an
// output that keeps the daemon waiting carries it too. A daemon that is stopped or stuck says
// nothing, and the manager ends it. A watchdog time longer than three periods (the manager
// passes a unit's WatchdogSec= as it stands, years included) is taken as three: the tick
// carries every WATCHDOG=1 then, and no time is ever too large to reckon with.
class Watchdog {
public:
    Watchdog(const NotifyTarget& manager, std::chrono::microseconds interval,
             std::chrono::nanoseconds period)
        : manager_(manager),
          interval_(manager.length != 0 ? std::min(interval, longest(period))
                                        : std::chrono::microseconds::zero()),
          quarter_(std::max<std::chrono::microseconds>(interval_ / 4, kLeast)) {}

    [[nodiscard]] bool enabled() const { return interval_.count() > 0; }

    void kick() {
        if (!enabled()) {
            return;
        }
        const auto now = Clock::now();
        if (said_ && now - last_ < quarter_) {
            return;
        }
        // Counted as said even when the manager's queue had no room: tried again a quarter on.
        said_ = true;
        last_ = now;
        notifyWatchdog(manager_);
    }

    // How long the loop may wait, in milliseconds for poll, before it must say it again: until
    // three quarters of the watchdog time after the last; -1 (no bound) without a watchdog.
    [[nodiscard]] int waitLimit() const {
        if (!enabled()) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(last_ + (quarter_ * 3) - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000'000));
    }

    // Sleeps `duration` whole, saying it meanwhile, unless a signal on `endOn` ends the daemon.
    void sleep(std::chrono::nanoseconds duration, int endOn) {
        if (!enabled()) {
            sleepUnlessEnded(duration, endOn);
            return;
        }
        const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(quarter_);
        while (duration > std::chrono::nanoseconds::zero()) {
            const auto now = std::min(duration, step);
            sleepUnlessEnded(now, endOn);
            duration -= now;
            kick();
        }
    }

private:
    // However short a watchdog time the manager asks for, the daemon never spins.
    static constexpr std::chrono::microseconds kLeast = std::chrono::milliseconds(10);
    // Three periods, or a year when that is more (no period is).
    static std::chrono::microseconds longest(std::chrono::nanoseconds period) {
        constexpr std::chrono::microseconds year = std::chrono::hours(24 * 365);
        const auto micros = std::chrono::ceil<std::chrono::microseconds>(period);
        return micros > year / 3 ? year : micros * 3;
    }
    const NotifyTarget& manager_;
    std::chrono::microseconds interval_;
    std::chrono::microseconds quarter_;  // between one WATCHDOG=1 and the next, at least
    bool said_ = false;
    Clock::time_point last_;
};

// Whether a SIGHUP waits to be taken (the loop takes it only between passes).
bool hangupPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGHUP) == 1;
}

// At most this many units are named in the status as unanswered; the rest are counted.
constexpr std::size_t kUnansweredShown = 10;

// What the manager is told of the daemon between its READY=1s: the status line, kept so that
// it says what is true. After a pass it names the units whose state was not learnt. While a
// call is held it names that call, and when the call ends it says that the pass, reload or
// start goes on; a SIGHUP taken while a pass is held is "reload pending".
class Status {
public:
    Status(const NotifyTarget& manager, const std::vector<std::string>& watched)
        : manager_(manager), watched_(watched) {}

    [[nodiscard]] bool on() const { return manager_.length != 0; }
    [[nodiscard]] const std::string& lastCheck() const { return lastCheck_; }
    [[nodiscard]] std::string tail() const { return compose(); }

    // The first list is built: from now on the status names it.
    void start() { started_ = true; }

    // Something begins that may hold calls: `doing` ("check pass", "reload") since now.
    void begin(std::string_view doing) {
        done();
        doing_ = std::string(doing) + " under way since " + timestamp();
    }

    // A pass has ended: when, and the units it had no answer for.
    void checked(std::string lastCheck, std::vector<std::string> unanswered) {
        done();
        lastCheck_ = std::move(lastCheck);
        unanswered_ = std::move(unanswered);
    }

    // What begin() began is over; the next READY=1 says the rest.
    void done() {
        doing_.clear();
        held_.clear();
        spoken_ = false;
        pendingSaid_ = false;
    }

    void held(const std::string& doing, std::time_t since) {
        held_ = doing + " since " + timestampOf(since);
        spoken_ = true;
        say();
    }

    void ended() {
        if (held_.empty()) {
            return;
        }
        held_.clear();
        say();
    }

    // Called while a call runs: a reload asked for meanwhile is said, once, while the status
    // says that something holds the daemon.
    void lookForReload() {
        if (!on() || !spoken_ || pendingSaid_ || !started_ || !hangupPending()) {
            return;
        }
        pendingSaid_ = true;
        say();
    }

private:
    [[nodiscard]] std::string compose() const {
        std::string text;
        const auto add = [&text](std::string_view part) {
            if (!part.empty()) {
                text += text.empty() ? "" : "; ";
                text += part;
            }
        };
        if (!unanswered_.empty()) {
            std::string names = "no answer for";
            for (std::size_t i = 0; i < unanswered_.size() && i < kUnansweredShown; ++i) {
                names += ' ';
                names += unanswered_[i];
            }
            if (unanswered_.size() > kUnansweredShown) {
                names += " and " + std::to_string(unanswered_.size() - kUnansweredShown) + " more";
            }
            add(names);
        }
        if (spoken_) {
            add(held_.empty() ? doing_ : held_);
        }
        if (pendingSaid_) {
            add("reload pending");
        }
        return text;
    }

    void say() const { notifyStatus(manager_, started_, watched_, lastCheck_, compose()); }

    const NotifyTarget& manager_;
    const std::vector<std::string>& watched_;
    bool started_ = false;
    std::string lastCheck_;                // when the last pass ended; empty before the first
    std::vector<std::string> unanswered_;  // the units the last pass had no answer for
    std::string doing_;                    // "check pass under way since T", or empty
    std::string held_;                     // "restarting docker since T" while that call waits
    bool spoken_ = false;                  // whether a held call was said since begin()
    bool pendingSaid_ = false;             // whether "reload pending" was said
};

LoopFds subscribe(std::chrono::nanoseconds period) {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // Blocked first, so the switch to the default action below can never end the process;
    // the default also undoes an inherited "ignore" (as under nohup), which would discard it.
    // SIGHUP is blocked beside SIGTERM: every other signal keeps its default effect.
    if (::sigprocmask(SIG_BLOCK, &hangup, nullptr) != 0) {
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

// Takes the ticks waiting on the non-blocking timerfd `fd`; false when none were.
bool takeTicks(int fd) {
    std::uint64_t ticks = 0;
    ssize_t n = -1;
    do {
        n = ::read(fd, &ticks, sizeof ticks);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof ticks);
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
                   const Status& status, const WatchSettings& settings) noexcept {
    try {
        notifyWatching(manager, watched, status.lastCheck(), settings.notifyWait, status.tail());
    } catch (const std::bad_alloc&) {
        notify(manager, "READY=1", settings.notifyWait);
    }
}

// Says on standard error each listing `resolution` could not have, and at a reload
// (`keeping`) what its pattern kept.
void sayFailures(const Resolution& resolution, bool keeping, const WatchSettings& settings) {
    for (const auto& failure : resolution.failures) {
        std::string line = failure.listing + ": " + visible(failure.error.text);
        if (keeping) {
            if (failure.kept.empty()) {
                line += "; nothing kept";
            } else {
                line += "; keeping";
                for (const auto& name : failure.kept) {
                    line += ' ';
                    line += visible(name);
                }
            }
        }
        logDiagnostic(line, settings.outputWait);
    }
}

// Replaces what `current` watches with what `resolution` found; the failures stay there.
void replaceWatched(Resolution& current, Resolution& resolution) {
    current.watched = std::move(resolution.watched);
    current.aliases = std::move(resolution.aliases);
}

void reload(Resolution& current, const WatchSettings& settings, const NotifyTarget& manager,
            Status& status, const CallWatch& calls, Extender& extender) {
    const auto& watched = current.watched;
    extender.begin(notifyReloading(manager, settings.notifyWait));
    status.begin("reload");
    try {
        Resolution resolution = resolveCatalogueKeeping(current, calls);
        replaceWatched(current, resolution);
        extender.end();
        status.done();
        sayFailures(resolution, true, settings);
        logBothAt(settings.logPath,
                  "catalogue reloaded; watching " + std::to_string(watched.size()) + " services",
                  settings.outputWait);
    } catch (const std::bad_alloc&) {
        extender.end();
        status.done();
        announceReady(manager, watched, status, settings);  // the reload ends, even a failed one
        throw;
    }
    announceReady(manager, watched, status, settings);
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

// checkOne, with its calls bounded and told as `calls` says, pausing with `watchdog`: the
// units whose state it could not learn (a question ended at its limit) go to `unanswered`.
void checkWith(std::string_view unit, const WatchSettings& settings, const CallWatch& calls,
               Watchdog& watchdog, std::vector<std::string>& unanswered) {
    // As the unit is named in what the daemon writes; systemctl is given it as listed.
    const std::string name = visible(unit);
    const auto unanswer = [&](std::string_view question, const Error& error) {
        logDiagnostic(name + ": " + std::string(question) + " gave " + visible(error.text),
                      settings.outputWait);
        if (std::find(unanswered.begin(), unanswered.end(), name) == unanswered.end()) {
            unanswered.push_back(name);
        }
    };
    const auto failed = answerIsFailed(unit, calls);
    if (!failed) {
        unanswer("is-failed", failed.error());  // no answer is no: nothing is restarted
        return;
    }
    if (!*failed) {
        return;
    }
    const auto log = [&](const std::string& message) {
        logBothAt(settings.logPath, message, settings.outputWait);
        watchdog.kick();
    };
    if (auto restarted = restartSaying(unit, calls); !restarted) {
        log(name + " restart command failed: " + visible(restarted.error().error.text));
        if (!restarted.error().said.empty()) {
            logDiagnostic(name + " restart: " + restarted.error().said, settings.outputWait);
        }
        return;
    }
    watchdog.sleep(settings.pause, calls.endOn);
    const auto active = answerIsActive(unit, calls);
    if (active && *active) {
        log(name + " was down; restarted successfully");
    } else {
        log(name + " still down after restart");
        if (!active) {
            unanswer("is-active", active.error());
        }
    }
}

}  // namespace

void checkOne(std::string_view unit, const WatchSettings& settings) {
    const NotifyTarget nowhere;
    Watchdog none(nowhere, {}, settings.period);
    std::vector<std::string> unanswered;
    checkWith(unit, settings, boundsOf(settings), none, unanswered);
}

void checkOne(std::string_view unit) { checkOne(unit, WatchSettings{}); }

void watchLoop(const WatchSettings& settings) {
    // From the start, a SIGTERM ends a running call's child before the daemon.
    const UniqueFd ending = watchForEnd();
    // Taken before the first child starts: none of them may speak to the manager for us.
    const NotifyTarget manager = takeNotifyTarget();
    Watchdog watchdog(manager, takeWatchdogInterval(), settings.period);
    watchdog.kick();
    Resolution current;  // what the loop watches: the names, and which of them are aliases
    const auto& watched = current.watched;
    Status status(manager, watched);
    // While the list is built for the start or a reload, the manager is asked for the time
    // its calls may take.
    Extender extender(manager, settings.notifyWait);

    // A call that waits long is named in the status while it waits, and no longer once it has
    // ended. Not waited for: a manager too busy for it misses it, and the pass goes on.
    CallWatch passCalls = boundsOf(settings);
    passCalls.endOn = ending.get();
    if (status.on()) {
        passCalls.held = [&](const std::string& doing, std::time_t since) {
            status.held(doing, since);
        };
        passCalls.ended = [&] {
            try {
                status.ended();
            } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): said next time
            }
        };
        passCalls.waiting = [&](std::chrono::milliseconds) noexcept {
            watchdog.kick();
            try {
                status.lookForReload();
            } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): said next time
            }
        };
    }
    CallWatch resolutionCalls = passCalls;
    if (status.on()) {
        resolutionCalls.waiting = [&](std::chrono::milliseconds limit) noexcept {
            watchdog.kick();
            try {
                extender.ask(limit);
                status.lookForReload();
            } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): asked next time
            }
        };
    }

    // SIGHUP keeps whatever effect it had until the first list is built.
    extender.begin(true);
    survive([&] {
        Resolution resolution = resolveCatalogueKeeping(Resolution{}, resolutionCalls);
        replaceWatched(current, resolution);
        extender.end();
        sayFailures(resolution, false, settings);
    });
    extender.end();
    const LoopFds fds = subscribe(settings.period);
    // Only now may the manager treat the start as done: a SIGHUP can no longer end the daemon.
    status.start();
    status.done();
    announceReady(manager, watched, status, settings);

    for (;;) {
        // One blocking wait: idle costs nothing between ticks. With a watchdog that the tick
        // cannot carry alone, it ends in time to say the daemon is alive.
        std::array<pollfd, 3> ready{pollfd{fds.ticker.get(), POLLIN, 0},
                                    pollfd{fds.signals.get(), POLLIN, 0},
                                    pollfd{ending.get(), POLLIN, 0}};
        const int polled = ::poll(ready.data(), ready.size(), watchdog.waitLimit());
        watchdog.kick();
        if (polled < 0) {
            if (errno != EINTR) {
                // A transient shortage; try again.
                watchdog.sleep(std::chrono::seconds(1), ending.get());
            }
            continue;
        }
        if ((ready[2].revents & POLLIN) != 0) {
            if (const int signo = takeSignal(ending.get()); signo != 0) {
                endBySignal(signo);  // no call runs now
            }
        }
        // Both may be ready: a reload that waited for the last pass goes first, so the next
        // pass already walks the new list; each turn takes at most one of each, so neither
        // can starve the other.
        if ((ready[1].revents & POLLIN) != 0 && takeSignal(fds.signals.get()) == SIGHUP) {
            survive([&] { reload(current, settings, manager, status, resolutionCalls, extender); });
        }
        if ((ready[0].revents & POLLIN) != 0 && takeTicks(fds.ticker.get())) {
            std::vector<std::string> unanswered;
            if (status.on()) {
                survive([&] { status.begin("check pass"); });
            }
            // Memory running out in the check of one unit skips only that unit.
            for (const auto& unit : watched) {
                survive([&] { checkWith(unit, settings, passCalls, watchdog, unanswered); });
            }
            watchdog.kick();
            if (status.on()) {
                // Not waited for: a manager too busy for it gets the next pass's. READY=1 with
                // it mends a READY that the start or a reload could not deliver in time, and
                // it drops what a held call said.
                survive([&] {
                    status.checked(timestamp(), std::move(unanswered));
                    notifyWatching(manager, watched, status.lastCheck(), {}, status.tail());
                });
            }
        }
    }
}

void watchLoop() { watchLoop(WatchSettings{}); }

}  // namespace quorvane
