// The watch loop in a forked child with short periods: ticker grid, passes, SIGHUP reloads.
#include "watch.hpp"
#include "catalogue.hpp"
#include "harness.hpp"
#include "loop_support.hpp"
#include "notify_receiver.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qtest::Call;
using qtest::waitCalls;

constexpr std::size_t kListsPerResolution = quorvane::kCatalogue.size();

long long ns(std::chrono::nanoseconds d) { return d.count(); }

// watchLoop(settings) in a forked child with its own stand-in, stdout, stderr and log file,
// and, unless the test set NOTIFY_SOCKET for a receiver of its own, a notification socket
// that tells when the loop is ready. The child never returns; it is killed and reaped when
// the fixture ends.
class LoopChild {
public:
    LoopChild(const qtest::StandIn& standIn, std::chrono::nanoseconds period,
              std::chrono::nanoseconds pause = 50ms,
              std::chrono::milliseconds notifyWait = quorvane::kNotifyWait,
              const std::function<void(quorvane::WatchSettings&)>& adjust = {},
              const std::function<void()>& inChild = {})
        : dir_(qtest::scratchDir("loop")),
          listener_(std::getenv("NOTIFY_SOCKET") == nullptr
                        ? std::make_unique<qtest::NotifyListener>()
                        : nullptr) {
        settings_.period = period;
        settings_.pause = pause;
        settings_.notifyWait = notifyWait;
        if (adjust) adjust(settings_);
        settings_.logPath = dir_ + "/quorvane.log";
        qtest::writeFile(settings_.logPath, "");
        const std::string out = dir_ + "/stdout";
        const std::string err = dir_ + "/stderr";
        std::fflush(nullptr);
        started_ = qtest::monotonicNs();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
            const int inFd = ::open("/dev/null", O_RDONLY);
            if (outFd < 0 || errFd < 0 || inFd < 0) ::_exit(120);
            ::dup2(inFd, 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::close(inFd);
            ::close(outFd);
            ::close(errFd);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            standIn.activate();
            if (listener_) ::setenv("NOTIFY_SOCKET", listener_->name().c_str(), 1);
            if (inChild) inChild();
            quorvane::watchLoop(settings_);
        }
        if (listener_) listener_->start();
    }
    LoopChild(const LoopChild&) = delete;
    LoopChild& operator=(const LoopChild&) = delete;
    ~LoopChild() { stop(); }

    // Kills the loop and reaps it; true when it was still running until then.
    bool stop() {
        if (reaped_) return false;
        const bool alive = ::waitpid(pid_, &status_, WNOHANG) == 0;
        if (alive) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        reaped_ = true;
        return alive;
    }

    // Waits at most `limit` for the loop to end by itself; its wait status, or none.
    std::optional<int> waitEnd(std::chrono::milliseconds limit) {
        if (!reaped_ && !qtest::Process::waitUntil(
                            [&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, limit)) {
            return std::nullopt;
        }
        reaped_ = true;
        return status_;
    }

    pid_t pid() const { return pid_; }
    long long started() const { return started_; }
    void hangup() const { ::kill(pid_, SIGHUP); }
    // Waits for the loop's first READY=1, which it says once SIGHUP is taken over (a test
    // with a receiver of its own waits for it there).
    bool waitSubscribed(std::chrono::milliseconds limit = 180s) const {
        if (!listener_) {
            ADD_FAILURE() << "NOTIFY_SOCKET names the test's own receiver: wait for READY=1 there";
            return false;
        }
        if (listener_->waitReady(1, limit)) return true;
        ADD_FAILURE() << "no READY=1 in " << limit.count() << " ms, " << listener_->seen().size()
                      << " other datagrams; " << qtest::whereIs(pid_);
        return false;
    }
    std::string out() const { return qtest::readFile(dir_ + "/stdout"); }
    std::string err() const { return qtest::readFile(dir_ + "/stderr"); }
    std::string log() const { return qtest::readFile(settings_.logPath); }
    std::size_t reloads() const { return qtest::countMessages(out(), qtest::kReloaded); }
    bool waitReloads(std::size_t n, std::chrono::milliseconds limit = 120s) const {
        return qtest::Process::waitUntil([&] { return reloads() >= n; }, limit);
    }

private:
    std::string dir_;
    std::unique_ptr<qtest::NotifyListener> listener_;
    quorvane::WatchSettings settings_;
    long long started_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// The units of the is-failed calls in `calls`, in order.
std::vector<std::string> checkedUnits(const std::vector<Call>& calls) {
    std::vector<std::string> units;
    for (const auto& call : qtest::callsOf(calls, "is-failed")) units.push_back(call.args.back());
    return units;
}

// Whether `seen` is `pass` repeated, the last repetition possibly cut short.
bool isRepetitionOf(const std::vector<std::string>& seen, const std::vector<std::string>& pass) {
    if (pass.empty()) return seen.empty();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] != pass[i % pass.size()]) return false;
    }
    return true;
}

TEST(WatchLoop, FirstPassComesOnePeriodAfterStartNotAtStart) {
    const qtest::StandIn standIn("first-pass");
    standIn.listing("redis-server.service enabled\nnginx.service enabled\nssh.service enabled\n");
    const auto period = 400ms;
    LoopChild loop(standIn, period);
    ASSERT_TRUE(waitCalls(standIn, "is-failed", 6)) << "three passes of two units";
    ASSERT_TRUE(loop.stop());

    const auto calls = standIn.calls();
    ASSERT_GE(calls.size(), qtest::kCallsPerResolution);
    const auto names = qtest::callNames(calls);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + qtest::kCallsPerResolution),
              qtest::resolutionCalls());
    const auto checks = qtest::callsOf(calls, "is-failed");
    // The ticker starts only after the first list is built; its first tick is a period later.
    EXPECT_GE(checks.front().monotonicNs,
              calls[qtest::kCallsPerResolution - 1].monotonicNs + ns(period));
    EXPECT_GE(checks.front().monotonicNs, loop.started() + ns(period));
    EXPECT_TRUE(isRepetitionOf(checkedUnits(calls), {"nginx", "redis-server"}));
    // Pass k comes no earlier than tick k of the grid, never two on one tick (a pass that
    // starts late under load may be followed sooner than a period by the next, on the grid).
    const long long tickerStart = calls[qtest::kCallsPerResolution - 1].monotonicNs;
    EXPECT_GE(checks[2].monotonicNs, tickerStart + 2 * ns(period));
    EXPECT_GE(checks[4].monotonicNs, tickerStart + 3 * ns(period));
    // Healthy units: one is-failed each and nothing else, nothing logged.
    EXPECT_EQ(calls.size(), qtest::kCallsPerResolution + checks.size());
    EXPECT_EQ(loop.out(), "");
    EXPECT_EQ(loop.err(), "");
    EXPECT_EQ(loop.log(), "");
}

// Between ticks the loop sleeps in one blocking wait: no timeout, no polling, no wake-ups.
TEST(WatchLoop, IdleLoopDoesNotWakeUp) {
    QTEST_SKIP_UNDER_EMULATION("the loop's idle wait and its context switches");
    const qtest::StandIn standIn("idle");
    standIn.listing("nginx.service enabled\n");
    LoopChild loop(standIn, std::chrono::hours(1));
    ASSERT_TRUE(loop.waitSubscribed());
    ASSERT_TRUE(qtest::Process::waitUntil([&] { return qtest::idleInItsWait(loop.pid()); }, 20s));
    const long long before = qtest::contextSwitches(loop.pid());
    std::this_thread::sleep_for(2s);
    const long long after = qtest::contextSwitches(loop.pid());
    EXPECT_EQ(after, before) << "the idle loop woke up " << after - before << " times in 2 s";
    // And the wait still ends for a SIGHUP.
    loop.hangup();
    EXPECT_TRUE(loop.waitReloads(1));
    EXPECT_TRUE(loop.stop());
}

struct EmptyCase {
    std::string name;
    std::string scenario;
    std::optional<std::string> listing;
    std::string failure{};  // why every unit-file listing fails, said on standard error
};

// What standard error says at the start (`reload` false) or at a reload of an empty list when
// every unit-file listing fails for `failure`: a line per pattern.
std::vector<std::string> everyListingFailed(const std::string& failure, bool reload) {
    std::vector<std::string> lines;
    for (const auto pattern : quorvane::kCatalogue) {
        lines.push_back("listing unit files for \"" + std::string(pattern) + "\": " + failure +
                        (reload ? "; nothing kept" : ""));
    }
    return lines;
}

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyWatchedList : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyWatchedList, TicksCheckNothingAndLogNothing) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("empty-" + c.name);
    standIn.scenario(c.scenario);
    if (c.listing) standIn.listing(*c.listing);
    const auto period = 150ms;
    LoopChild loop(standIn, period);
    ASSERT_TRUE(loop.waitSubscribed());
    std::this_thread::sleep_for(period * 6);

    EXPECT_EQ(qtest::callNames(standIn.calls()), qtest::resolutionCalls());
    EXPECT_EQ(loop.out(), "");
    std::vector<std::string> said;
    if (!c.failure.empty()) said = everyListingFailed(c.failure, false);
    EXPECT_EQ(qtest::eventMessages(loop.err()), said);
    EXPECT_EQ(loop.log(), "");
    // Still alive and listening: a reload reports the empty list.
    loop.hangup();
    ASSERT_TRUE(loop.waitReloads(1));
    EXPECT_EQ(qtest::eventMessages(loop.out()),
              std::vector<std::string>{"catalogue reloaded; watching 0 services"});
    if (!c.failure.empty()) {
        const auto again = everyListingFailed(c.failure, true);
        said.insert(said.end(), again.begin(), again.end());
    }
    EXPECT_EQ(qtest::eventMessages(loop.err()), said);
    EXPECT_TRUE(loop.stop());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyWatchedList,
    ::testing::Values(
        EmptyCase{"NoCatalogueUnitInstalled", "",
                  "ssh.service enabled\ncron.service enabled\nnginx-debug.service disabled\n"},
        EmptyCase{"EmptyListing", "", ""},
        EmptyCase{"ListingFails", "list-unit-files * exit:1\n", "nginx.service enabled\n",
                  "exit status 1"},
        EmptyCase{"ListingKilled", "list-unit-files * cat:listing+kill:9\n",
                  "nginx.service enabled\n", "signal: killed"}),
    [](const auto& info) { return info.param.name; });

// A pass from 1 to about 3.4 periods after the ticker started: the next pass runs as soon as
// it ends, the one after that on the next multiple of the period, then the one after, as the
// grid set at the start demands. The period is long enough that a loaded machine's delays (a
// quarter of it is allowed) cannot be taken for the difference between at once and on the
// grid, or between the grid and a grid moved by the long pass: the pass ends about half a
// period before the next grid point.
TEST(WatchLoop, PassLongerThanThePeriodIsFollowedAtOnceThenTheGrid) {
    const qtest::StandIn standIn("long-pass");
    standIn.listing("nginx.service enabled\n");
    standIn.scenario(
        "is-failed nginx exit:0,exit:1\n"
        "restart nginx sleep:9000+exit:0\n"
        "is-active nginx exit:0\n");
    const auto period = 4s;
    LoopChild loop(standIn, period, 500ms);
    ASSERT_TRUE(waitCalls(standIn, "is-failed", 4, 60s));
    ASSERT_TRUE(loop.stop());

    const auto calls = standIn.calls();
    const auto checks = qtest::callsOf(calls, "is-failed");
    const auto active = qtest::callsOf(calls, "is-active");
    ASSERT_EQ(active.size(), 1u);
    const long long p = ns(period);
    const long long t1 = checks[0].monotonicNs;
    const long long passEnd = active[0].monotonicNs;  // its last child; the log line follows
    ASSERT_GE(passEnd - t1, p * 22 / 10) << "the first pass must outlast two periods";

    const long long tolerance = p / 4;
    // The ticks that fell due during the pass give one pass, at once.
    EXPECT_LT(checks[1].monotonicNs - passEnd, tolerance);
    // Then the grid from the start (the first pass came on a tick): the first grid point after
    // that catch-up pass, and one period later the next.
    const auto offGrid = [&](long long at) {
        const long long phase = (at - t1) % p;
        return std::min(phase, p - phase);
    };
    EXPECT_GT(checks[2].monotonicNs, checks[1].monotonicNs);
    EXPECT_LT(checks[2].monotonicNs - checks[1].monotonicNs, p) << "a grid point was skipped";
    EXPECT_LT(offGrid(checks[2].monotonicNs), tolerance) << "not on the grid set at the start";
    EXPECT_LT(offGrid(checks[3].monotonicNs), tolerance) << "not on the grid set at the start";
    EXPECT_NEAR(static_cast<double>(checks[3].monotonicNs - checks[2].monotonicNs),
                static_cast<double>(p), static_cast<double>(tolerance));
    EXPECT_EQ(qtest::eventMessages(loop.out()),
              std::vector<std::string>{"nginx was down; restarted successfully"});
}

struct ReloadCase {
    std::string name;
    std::string before;
    std::string after;
    std::string message;
    std::vector<std::string> beforePass;
    std::vector<std::string> afterPass;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class Reload : public ::testing::TestWithParam<ReloadCase> {};

// A SIGHUP rebuilds the list from a fresh listing, replaces the old one as a whole and
// reports the new length, duplicates counted, on stdout and in the log file alike.
TEST_P(Reload, ReplacesTheWatchedListAndReportsItsLength) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("reload-" + c.name);
    standIn.listing(c.before);
    const auto period = 300ms;
    LoopChild loop(standIn, period);
    ASSERT_TRUE(loop.waitSubscribed());
    if (!c.beforePass.empty()) {
        ASSERT_TRUE(waitCalls(standIn, "is-failed", 2 * c.beforePass.size()));
    }
    standIn.listing(c.after);
    loop.hangup();
    ASSERT_TRUE(loop.waitReloads(1));
    if (c.afterPass.empty()) {
        std::this_thread::sleep_for(period * 4);
    } else {
        const std::size_t seen = qtest::countVerb(standIn.calls(), "is-failed");
        ASSERT_TRUE(waitCalls(standIn, "is-failed", seen + 2 * c.afterPass.size()));
    }
    ASSERT_TRUE(loop.stop());

    const auto calls = standIn.calls();
    ASSERT_EQ(qtest::countVerb(calls, "list-unit-files"), 2 * kListsPerResolution);
    const auto lists = qtest::callsOf(calls, "list-unit-files");
    const long long reloadStart = lists[kListsPerResolution].monotonicNs;
    const long long reloadEnd = lists.back().monotonicNs;
    std::vector<Call> beforeCalls;
    std::vector<Call> afterCalls;
    for (const auto& call : calls) {
        if (!qtest::isVerb(call, "is-failed")) continue;
        EXPECT_TRUE(call.monotonicNs < reloadStart || call.monotonicNs > reloadEnd)
            << "a check ran during the reload";
        (call.monotonicNs < reloadStart ? beforeCalls : afterCalls).push_back(call);
    }
    const auto before = checkedUnits(beforeCalls);
    EXPECT_EQ(before.size() % std::max<std::size_t>(c.beforePass.size(), 1), 0u)
        << "the reload waited for the pass to end";
    EXPECT_TRUE(isRepetitionOf(before, c.beforePass)) << testing::PrintToString(before);
    const auto after = checkedUnits(afterCalls);
    EXPECT_TRUE(isRepetitionOf(after, c.afterPass)) << testing::PrintToString(after);

    const std::vector<std::string> expected{c.message};
    EXPECT_EQ(qtest::eventMessages(loop.out()), expected);
    EXPECT_EQ(qtest::eventMessages(loop.log()), expected);
    EXPECT_EQ(loop.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reload,
    ::testing::Values(
        ReloadCase{"Replaced",
                   "apache2.service enabled\nnginx.service enabled\n",
                   "mariadb.service enabled\napache2.service enabled\nmemcached.service enabled\n",
                   "catalogue reloaded; watching 3 services",
                   {"nginx", "apache2"},
                   {"apache2", "memcached", "mariadb"}},
        ReloadCase{"OneService",
                   "nginx.service enabled\napache2.service enabled\n",
                   "redis-server.service enabled\n",
                   "catalogue reloaded; watching 1 services",
                   {"nginx", "apache2"},
                   {"redis-server"}},
        ReloadCase{"Emptied",
                   "nginx.service enabled\n",
                   "ssh.service enabled\n",
                   "catalogue reloaded; watching 0 services",
                   {"nginx"},
                   {}},
        ReloadCase{"FromEmpty",
                   "",
                   "mariadb.service enabled\n",
                   "catalogue reloaded; watching 1 services",
                   {},
                   {"mariadb"}},
        ReloadCase{"DuplicatesCounted",
                   "nginx.service enabled\n",
                   "redis-server.service enabled\nphp8.2-fpm.service enabled\n"
                   "nginx.service enabled\nssh.service enabled\nphp7.4-fpm.service disabled\n"
                   "nginx.service enabled\n",
                   "catalogue reloaded; watching 5 services",
                   {"nginx"},
                   {"nginx", "nginx", "php8.2-fpm", "php7.4-fpm", "redis-server"}}),
    [](const auto& info) { return info.param.name; });

// Two SIGHUPs while a pass runs: one reload, after the whole pass and its events.
TEST(WatchLoop, HangupsDuringAPassGiveOneReloadAfterIt) {
    const qtest::StandIn standIn("hup-in-pass");
    standIn.listing("redis-server.service enabled\nnginx.service enabled\n");
    standIn.scenario(
        "is-failed nginx exit:0,exit:1\n"
        "restart nginx exit:0\n"
        "is-active nginx exit:0\n"
        "is-failed redis-server exit:0,exit:1\n"
        "restart redis-server exit:5\n");
    LoopChild loop(standIn, 400ms, 3s);
    ASSERT_TRUE(waitCalls(standIn, "restart", 1));
    loop.hangup();
    std::this_thread::sleep_for(20ms);
    loop.hangup();
    ASSERT_EQ(qtest::countVerb(standIn.calls(), "is-active"), 0u)
        << "both SIGHUPs must arrive during the pause after the restart";
    ASSERT_TRUE(loop.waitReloads(1));
    // Room for a second reload, should one (wrongly) follow.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(loop.stop());

    const auto calls = standIn.calls();
    ASSERT_EQ(qtest::countVerb(calls, "list-unit-files"), 2 * kListsPerResolution);
    const auto lists = qtest::callsOf(calls, "list-unit-files");
    const auto restarts = qtest::callsOf(calls, "restart");
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_GT(lists[kListsPerResolution].monotonicNs, restarts[1].monotonicNs)
        << "the reload waits until the pass has ended";
    const std::vector<std::string> expected{"nginx was down; restarted successfully",
                                            "redis-server restart command failed: exit status 5",
                                            "catalogue reloaded; watching 2 services"};
    EXPECT_EQ(qtest::eventMessages(loop.out()), expected);
    EXPECT_EQ(qtest::eventMessages(loop.log()), expected);
    EXPECT_EQ(loop.err(), "");
}

// A SIGHUP while idle gives one reload; fifty more during that (slow) reload give exactly one
// more, which starts only after the first has ended.
TEST(WatchLoop, FiftyHangupsDuringASlowReloadGiveExactlyOneMore) {
    const qtest::StandIn standIn("hup-burst");
    standIn.listing("mariadb.service enabled\nnginx.service enabled\n");
    standIn.scenario("list-unit-files * sleep:150+cat:listing+exit:0\n");
    LoopChild loop(standIn, std::chrono::hours(1));
    ASSERT_TRUE(loop.waitSubscribed());
    loop.hangup();
    ASSERT_TRUE(waitCalls(standIn, "list-unit-files", kListsPerResolution + 1));
    for (int i = 0; i < 50; ++i) loop.hangup();
    ASSERT_LT(qtest::countVerb(standIn.calls(), "list-unit-files"), 2 * kListsPerResolution)
        << "the burst must arrive while the reload is still listing";
    EXPECT_EQ(loop.reloads(), 0u);
    ASSERT_TRUE(loop.waitReloads(2));
    EXPECT_FALSE(loop.waitReloads(3, 3s)) << "a third reload followed";
    ASSERT_TRUE(loop.stop());

    const auto lists = qtest::callsOf(standIn.calls(), "list-unit-files");
    EXPECT_EQ(lists.size(), 3 * kListsPerResolution);
    const std::vector<std::string> expected(2, "catalogue reloaded; watching 2 services");
    EXPECT_EQ(qtest::eventMessages(loop.out()), expected);
    EXPECT_EQ(qtest::eventMessages(loop.log()), expected);
    EXPECT_EQ(loop.err(), "");
}

// NOTIFY_SOCKET set in this process (and so in a loop forked from it) for one test.
class NotifySocketFor {
public:
    explicit NotifySocketFor(const std::string& name) {
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    NotifySocketFor(const NotifySocketFor&) = delete;
    NotifySocketFor& operator=(const NotifySocketFor&) = delete;
    ~NotifySocketFor() { ::unsetenv("NOTIFY_SOCKET"); }
};

const std::string kReadyPrefix = "READY=1\nSTATUS=";
const std::string kReloadingPrefix = "RELOADING=1\nMONOTONIC_USEC=";
// What a resolution asks for with the compiled-in query limit: two minutes and one of room.
// It asks before its first call and again while it lasts: how often depends on its length.
const std::string kExtend = "EXTEND_TIMEOUT_USEC=180000000";

// The next datagram that is no request for more time.
std::optional<qtest::Datagram> nextBeyondExtend(qtest::NotifyReceiver& receiver) {
    for (;;) {
        auto datagram = receiver.next();
        if (!datagram || !datagram->text.starts_with("EXTEND_TIMEOUT_USEC=")) return datagram;
    }
}

// READY only once the initial resolution is over and SIGHUP is taken over; around a reload
// RELOADING (with the time) before its first listing and READY with the new list after its
// log line; nothing else while idle; every datagram from the loop itself.
TEST(WatchLoopNotify, ReadyOnceSubscribedAndAroundEveryReload) {
    const qtest::StandIn standIn("notify-reload");
    standIn.listing("redis-server.service enabled\nnginx.service enabled\n");
    standIn.scenario("list-unit-files * sleep:20+cat:listing+exit:0\n");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, std::chrono::hours(1));

    const auto extend = receiver.next();
    ASSERT_TRUE(extend);
    EXPECT_EQ(extend->text, kExtend);
    EXPECT_EQ(extend->sender, loop.pid());
    const auto ready = nextBeyondExtend(receiver);
    ASSERT_TRUE(ready);
    // (The SIGHUP below, sent as soon as READY came, finds it taken over: a reload follows.)
    EXPECT_EQ(qtest::countVerb(standIn.calls(), "list-unit-files"), kListsPerResolution);
    EXPECT_EQ(ready->text, kReadyPrefix + "watching 2 services: nginx redis-server");
    EXPECT_EQ(ready->sender, loop.pid());

    standIn.listing(
        "memcached.service enabled\nredis-server.service enabled\n"
        "nginx.service enabled\n");
    loop.hangup();
    const auto reloading = receiver.next();
    ASSERT_TRUE(reloading);
    ASSERT_TRUE(reloading->text.starts_with(kReloadingPrefix)) << reloading->text;
    const long long sentAtUs = std::stoll(reloading->text.substr(kReloadingPrefix.size()));
    const auto extendAgain = receiver.next();
    ASSERT_TRUE(extendAgain);
    EXPECT_EQ(extendAgain->text, kExtend);
    const auto readyAgain = nextBeyondExtend(receiver);
    ASSERT_TRUE(readyAgain);
    EXPECT_EQ(loop.reloads(), 1u) << "READY came before the reload was logged";
    EXPECT_EQ(readyAgain->text, kReadyPrefix + "watching 3 services: nginx redis-server memcached");
    EXPECT_TRUE(receiver.drain(500ms).empty()) << "more datagrams while idle";
    ASSERT_TRUE(loop.stop());

    const auto lists = qtest::callsOf(standIn.calls(), "list-unit-files");
    ASSERT_EQ(lists.size(), 2 * kListsPerResolution);
    EXPECT_LE(sentAtUs, lists[kListsPerResolution].monotonicNs / 1000)
        << "RELOADING came after the reload had started listing";
    EXPECT_GE(sentAtUs, lists[kListsPerResolution - 1].monotonicNs / 1000);
    EXPECT_EQ(reloading->sender, loop.pid());
    EXPECT_EQ(readyAgain->sender, loop.pid());
}

// After every pass READY=1 and the status with the time of that pass; the children never see
// NOTIFY_SOCKET, and never send anything.
TEST(WatchLoopNotify, StatusAfterEveryPassAndChildrenNeverSeeTheSocket) {
    const qtest::StandIn standIn("notify-pass");
    standIn.listing("nginx.service enabled\nredis-server.service enabled\n");
    // systemctl is a script that notes the NOTIFY_SOCKET it was given, then runs the stand-in.
    const std::string real = standIn.dir() + "/systemctl.real";
    std::filesystem::rename(standIn.binDir() + "/systemctl", real);
    qtest::writeFile(standIn.binDir() + "/systemctl",
                     "#!/bin/sh\nprintf '%s\\n' \"${NOTIFY_SOCKET-unset}\" >>" + standIn.dir() +
                         "/notify-env\nexec " + real + " \"$@\"\n");
    std::filesystem::permissions(standIn.binDir() + "/systemctl",
                                 std::filesystem::perms::owner_all);
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    const std::string startedAt = quorvane::timestamp();
    LoopChild loop(standIn, 300ms);

    const auto extend = receiver.next();
    ASSERT_TRUE(extend);
    EXPECT_EQ(extend->text, kExtend);
    const auto ready = nextBeyondExtend(receiver);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->text, kReadyPrefix + "watching 2 services: nginx redis-server");
    const std::string prefix =
        kReadyPrefix + "watching 2 services: nginx redis-server; last check ";
    for (std::size_t pass = 1; pass <= 3; ++pass) {
        const auto status = receiver.next();
        ASSERT_TRUE(status) << "pass " << pass;
        EXPECT_GE(qtest::countVerb(standIn.calls(), "is-failed"), 2 * pass)
            << "STATUS came before pass " << pass << " had ended";
        ASSERT_TRUE(status->text.starts_with(prefix)) << status->text;
        const std::string when = status->text.substr(prefix.size());
        EXPECT_EQ(when.size(), 20u) << when;
        EXPECT_GE(when, startedAt);
        EXPECT_LE(when, quorvane::timestamp());
        EXPECT_EQ(status->sender, loop.pid()) << "a datagram from another process";
    }
    ASSERT_TRUE(loop.stop());
    for (const auto& datagram : receiver.drain(100ms)) EXPECT_EQ(datagram.sender, loop.pid());

    const std::string seen = qtest::readFile(standIn.dir() + "/notify-env");
    ASSERT_FALSE(seen.empty());
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line, "unset");
    EXPECT_EQ(loop.out(), "");
    EXPECT_EQ(loop.err(), "");
}

// Reads `receiver` up to the first READY=1 (the loop has taken SIGHUP over); its text.
std::optional<std::string> readyOn(qtest::NotifyReceiver& receiver) {
    while (const auto datagram = receiver.next(60s)) {
        if (datagram->text.starts_with("READY=1")) return datagram->text;
    }
    return std::nullopt;
}

// The first datagram from `sender` but for a request for more time: among those queued now,
// or the next to arrive.
std::optional<std::string> firstFrom(qtest::NotifyReceiver& receiver, pid_t sender) {
    const auto wanted = [&](const qtest::Datagram& datagram) {
        return datagram.sender == sender && !datagram.text.starts_with("EXTEND_TIMEOUT_USEC=");
    };
    for (const auto& datagram : receiver.drain(100ms)) {
        if (wanted(datagram)) return datagram.text;
    }
    while (const auto datagram = receiver.next()) {
        if (wanted(*datagram)) return datagram->text;
    }
    return std::nullopt;
}

// A manager busy when the daemon is ready (its queue full) gets READY once it reads again:
// the start waits for room rather than dropping the message.
TEST(WatchLoopNotify, ReadyAtStartWaitsForAFullQueue) {
    const qtest::StandIn standIn("notify-busy-start");
    standIn.listing("nginx.service enabled\n");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    ASSERT_GT(receiver.fillQueue(), 0U);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, std::chrono::hours(1), 50ms, 5s);
    // The list is built; a second later the loop waits for room for its READY=1.
    ASSERT_TRUE(waitCalls(standIn, "list-units", 1));
    ASSERT_TRUE(waitCalls(standIn, "list-unit-files", kListsPerResolution));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(firstFrom(receiver, loop.pid()), kReadyPrefix + "watching 1 service: nginx")
        << "READY was lost";
}

// A manager that takes nothing for longer than the bound: the daemon gives READY up and goes
// on checking, and the first status that gets through once the manager reads again carries
// READY=1, so the start completes after all.
TEST(WatchLoopNotify, AReadyGivenUpIsMendedByTheNextPass) {
    const qtest::StandIn standIn("notify-lost-ready");
    standIn.listing("nginx.service enabled\nredis-server.service enabled\n");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    ASSERT_GT(receiver.fillQueue(), 0U);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, 400ms, 50ms, 300ms);
    const bool checking = qtest::Process::waitUntil(
        [&] { return qtest::countVerb(standIn.calls(), "is-failed") >= 4; }, 20s);
    ASSERT_TRUE(checking) << "the daemon did not go on checking while the queue stayed full";
    const auto first = firstFrom(receiver, loop.pid());
    ASSERT_TRUE(first);
    EXPECT_TRUE(
        first->starts_with(kReadyPrefix + "watching 2 services: nginx redis-server; last check "))
        << *first;
    ASSERT_TRUE(loop.stop());
}

// A call that waits long is named in the status while it waits, without READY=1: a listing
// held at the start ("starting; ..."), a restart held in a pass. The restart that does not
// answer within its limit fails as any restart command does, the pass goes on at once with
// the next unit, and the pass's status drops what the held call said. (Another call may be
// named too, on a machine slow enough: the order of what is said is what counts.)
TEST(WatchLoopNotify, AHeldCallIsNamedWhileItWaitsAndThePassGoesOn) {
    const qtest::StandIn standIn("notify-held");
    standIn.listing("nginx.service enabled\nredis-server.service enabled\n");
    standIn.scenario(
        "list-unit-files * sleep:4000+cat:listing+exit:0,cat:listing+exit:0\n"
        "is-failed * exit:0,exit:1\n"
        "restart nginx sleep:600000+exit:0\n"
        "restart redis-server exit:0\n"
        "is-active * exit:0\n");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    const std::string startedAt = quorvane::timestamp();
    LoopChild loop(standIn, 1s, 50ms, quorvane::kNotifyWait, [](quorvane::WatchSettings& s) {
        s.heldAfter = 1s;
        s.restartLimit = 5s;
    });
    const auto at = [](const std::string& text, const std::string& prefix) {
        return text.starts_with(prefix) && text.size() == prefix.size() + 20 &&
               text.substr(prefix.size()) <= quorvane::timestamp();
    };
    // Everything said up to the end of the first pass, but for the requests for more time.
    const std::string passPrefix =
        kReadyPrefix + "watching 2 services: nginx redis-server; last check ";
    std::vector<std::string> said;
    bool sawExtend = false;
    for (;;) {
        const auto datagram = receiver.next(30s);
        ASSERT_TRUE(datagram) << "said so far: " << ::testing::PrintToString(said);
        EXPECT_EQ(datagram->sender, loop.pid());
        if (datagram->text.starts_with("EXTEND_TIMEOUT_USEC=")) {
            EXPECT_TRUE(said.empty() || said.back().starts_with("STATUS=starting"))
                << "more time asked for after the start";
            sawExtend = true;
            continue;
        }
        said.push_back(datagram->text);
        if (datagram->text.starts_with(passPrefix)) break;
    }
    ASSERT_TRUE(loop.stop());
    EXPECT_TRUE(sawExtend);
    const std::string ready = kReadyPrefix + "watching 2 services: nginx redis-server";
    const auto readyAt = std::find(said.begin(), said.end(), ready);
    ASSERT_NE(readyAt, said.end()) << ::testing::PrintToString(said);
    EXPECT_TRUE(std::any_of(said.begin(), readyAt, [&](const std::string& text) {
        return at(text, "STATUS=starting; listing unit files since ");
    })) << ::testing::PrintToString(said);
    EXPECT_TRUE(std::all_of(said.begin(), readyAt, [&](const std::string& text) {
        return text.starts_with("STATUS=starting");
    })) << ::testing::PrintToString(said);
    // The held listing's words end with it: the start goes on.
    ASSERT_NE(readyAt, said.begin());
    EXPECT_EQ(*(readyAt - 1), "STATUS=starting") << ::testing::PrintToString(said);
    // So do the held restart's: the pass goes on.
    const std::string during = "STATUS=watching 2 services: nginx redis-server; ";
    const auto heldAt = std::find_if(readyAt, said.end(), [&](const std::string& text) {
        return at(text, during + "restarting nginx since ");
    });
    ASSERT_NE(heldAt, said.end()) << ::testing::PrintToString(said);
    ASSERT_NE(heldAt + 1, said.end());
    EXPECT_TRUE(at(*(heldAt + 1), during + "check pass under way since "))
        << ::testing::PrintToString(said);
    EXPECT_EQ(said.end() - heldAt, 3) << ::testing::PrintToString(said);
    EXPECT_TRUE(at(said.back(), passPrefix));
    EXPECT_GE(said.back().substr(passPrefix.size()), startedAt);

    EXPECT_EQ(qtest::eventMessages(loop.out()),
              (std::vector<std::string>{"nginx restart command failed: no answer in 5 s",
                                        "redis-server was down; restarted successfully"}));
    EXPECT_EQ(loop.err(), "");
    const auto calls = standIn.calls();
    std::vector<std::string> pass(qtest::callNames(calls));
    pass.erase(pass.begin(),
               pass.begin() + static_cast<std::ptrdiff_t>(qtest::kCallsPerResolution));
    pass.resize(5);
    EXPECT_EQ(pass, (std::vector<std::string>{"is-failed nginx", "restart nginx",
                                              "is-failed redis-server", "restart redis-server",
                                              "is-active redis-server"}));
}

// ---------------------------------------------------------------------------------------
// What the daemon says when the manager does not answer

// The unit-file listing steps of a start and of the reload after it: `step` for the listing
// of catalogue entry `index` at the reload, every other listing the file "listing".
std::string reloadListing(std::size_t index, const std::string& step) {
    std::string steps;
    for (std::size_t i = 0; i < kListsPerResolution + index; ++i) steps += "cat:listing+exit:0,";
    return "list-unit-files * " + steps + step + ",cat:listing+exit:0\n";
}

struct KeepCase {
    std::string name;
    std::string scenario;           // with the listing below
    std::vector<std::string> said;  // on standard error at the reload
    std::string watchingAfter;      // the status the reload's READY gives
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class ReloadKeeps : public ::testing::TestWithParam<KeepCase> {};

// A reload whose listing for a pattern fails, or has no answer within its limit, keeps the
// units that pattern had, each once, counts them in its line and says why on standard error;
// a pattern that had none keeps none. The other patterns are listed afresh.
TEST_P(ReloadKeeps, TheUnitsAFailedListingCannotSee) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("reload-keeps");
    const qtest::Lingering lingering{standIn};
    standIn.listing("nginx.service enabled\nredis-server.service enabled\nnginx.service enabled\n");
    standIn.loadedUnits("postgresql@15-main.service loaded active running PostgreSQL\n");
    standIn.scenario(c.scenario);
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    // (A limit the listings that do answer meet on a loaded machine too.)
    LoopChild loop(standIn, std::chrono::hours(1), 50ms, quorvane::kNotifyWait,
                   [](quorvane::WatchSettings& s) { s.queryLimit = 10s; });
    const auto ready = nextBeyondExtend(receiver);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->text,
              kReadyPrefix + "watching 4 services: nginx nginx redis-server postgresql@15-main");
    EXPECT_EQ(loop.err(), "");
    standIn.listing("redis-server.service enabled\nmemcached.service enabled\n");
    standIn.loadedUnits("");
    loop.hangup();
    ASSERT_TRUE(loop.waitReloads(1, 60s));
    std::optional<qtest::Datagram> after;
    do {
        after = nextBeyondExtend(receiver);
    } while (after && !after->text.starts_with(kReadyPrefix));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text, kReadyPrefix + c.watchingAfter);
    const std::size_t count = std::stoul(c.watchingAfter.substr(std::string("watching ").size()));
    EXPECT_EQ(qtest::eventMessages(loop.out()),
              (std::vector<std::string>{"catalogue reloaded; watching " + std::to_string(count) +
                                        " services"}));
    EXPECT_EQ(qtest::eventMessages(loop.err()), c.said);
    EXPECT_TRUE(loop.stop());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadKeeps,
    ::testing::Values(
        KeepCase{"Fails",
                 reloadListing(0, "exit:1"),
                 {"listing unit files for \"nginx\": exit status 1; keeping nginx"},
                 "watching 3 services: nginx redis-server memcached"},
        KeepCase{"CutOff",
                 reloadListing(0, "sleep:600000+exit:0"),
                 {"listing unit files for \"nginx\": no answer in 10 s; keeping nginx"},
                 "watching 3 services: nginx redis-server memcached"},
        // systemctl exited, but a process it left behind holds its output open: what came
        // may not be all.
        KeepCase{"OutputHeldOpen",
                 reloadListing(0, "cat:listing+linger:600000+exit:0"),
                 {"listing unit files for \"nginx\": output still open after 10 s; keeping nginx"},
                 "watching 3 services: nginx redis-server memcached"},
        KeepCase{"CutOffWithNothingToKeep",
                 reloadListing(1, "sleep:600000+exit:0"),
                 {"listing unit files for \"apache2\": no answer in 10 s; nothing kept"},
                 "watching 2 services: redis-server memcached"},
        KeepCase{"LoadedInstancesFail",
                 "list-units * cat:units+exit:0,exit:1,cat:units+exit:0\n",
                 {"listing loaded units for \"postgresql@*-main\": exit status 1; keeping "
                  "postgresql@15-main"},
                 "watching 3 services: redis-server memcached postgresql@15-main"},
        KeepCase{"Listed", "", {}, "watching 2 services: redis-server memcached"}),
    [](const auto& info) { return info.param.name; });

// A manager that answers nothing: the first listing has its whole limit, every later one of
// the same resolution a short one, as the reasons say; the start ends, with nothing watched,
// each listing said.
TEST(WatchLoop, AManagerThatAnswersNothingHoldsTheStartForOneLimit) {
    const qtest::StandIn standIn("silent-manager");
    standIn.listing("nginx.service enabled\n");
    standIn.scenario(
        "list-unit-files * sleep:600000+exit:0\nlist-units * sleep:600000+exit:0\n"
        "is-failed * exit:1\n");
    LoopChild loop(standIn, std::chrono::hours(1), 50ms, quorvane::kNotifyWait,
                   [](quorvane::WatchSettings& s) {
                       s.queryLimit = 2s;
                       s.afterNoAnswer = 100ms;
                   });
    ASSERT_TRUE(loop.waitSubscribed(120s));
    std::vector<std::string> said;
    for (const auto pattern : quorvane::kCatalogue) {
        said.push_back("listing unit files for \"" + std::string(pattern) + "\": no answer in " +
                       (said.empty() ? "2 s" : "100 ms"));
        if (pattern == "postgresql@*-main") {
            said.push_back("listing loaded units for \"postgresql@*-main\": no answer in 100 ms");
        }
    }
    // (Which calls the stand-in could record before they were ended is the machine's speed.)
    EXPECT_EQ(qtest::eventMessages(loop.err()), said);
    EXPECT_TRUE(loop.stop());
}

// A question with no answer within its limit is "no", said on standard error, and the status
// after that pass names the unit instead of claiming a check of it; once answered again, the
// next pass's status names it no more.
TEST(WatchLoopNotify, UnitsWithoutAnAnswerAreNamedInTheStatus) {
    const qtest::StandIn standIn("notify-unanswered");
    standIn.listing("nginx.service enabled\nredis-server.service enabled\n");
    standIn.scenario(
        "is-failed nginx sleep:600000+exit:0,exit:1\n"
        "is-failed redis-server exit:0,exit:1\n"
        "restart redis-server exit:0\n"
        "is-active redis-server sleep:600000+exit:0\n");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    // (A limit the questions that are answered meet on a loaded machine too.)
    LoopChild loop(standIn, 4s, 50ms, quorvane::kNotifyWait,
                   [](quorvane::WatchSettings& s) { s.queryLimit = 10s; });
    const std::string watching = "watching 2 services: nginx redis-server";
    std::vector<std::string> passes;
    while (passes.size() < 2) {
        const auto datagram = receiver.next(60s);
        ASSERT_TRUE(datagram) << ::testing::PrintToString(passes);
        if (datagram->text.starts_with(kReadyPrefix + watching + "; last check "))
            passes.push_back(datagram->text.substr(kReadyPrefix.size()));
    }
    ASSERT_TRUE(loop.stop());
    const std::string check = watching + "; last check ";
    EXPECT_TRUE(passes[0].starts_with(check)) << passes[0];
    EXPECT_TRUE(passes[0].ends_with("Z; no answer for nginx redis-server")) << passes[0];
    EXPECT_EQ(passes[0].size(),
              check.size() + 20 + std::string("; no answer for nginx redis-server").size());
    EXPECT_EQ(passes[1].size(), check.size() + 20) << passes[1];
    EXPECT_EQ(qtest::eventMessages(loop.out()),
              std::vector<std::string>{"redis-server still down after restart"});
    EXPECT_EQ(qtest::eventMessages(loop.err()),
              (std::vector<std::string>{"nginx: is-failed gave no answer in 10 s",
                                        "redis-server: is-active gave no answer in 10 s"}));
}

// A SIGHUP while a call holds the pass: the status says a reload is pending, with the held
// call and, once it has ended, with the pass going on; the reload follows the pass.
TEST(WatchLoopNotify, AReloadAskedForDuringAHeldPassIsPending) {
    const qtest::StandIn standIn("notify-pending");
    standIn.listing("nginx.service enabled\nredis-server.service enabled\n");
    standIn.scenario(
        "is-failed * exit:0,exit:1\n"
        "restart nginx sleep:4000+exit:0\n"
        "restart redis-server exit:0\n"
        "is-active * exit:0\n");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, 1s, 50ms, quorvane::kNotifyWait,
                   [](quorvane::WatchSettings& s) { s.heldAfter = 500ms; });
    const std::string during = "STATUS=watching 2 services: nginx redis-server; ";
    const auto sinceFrom = [](const std::string& text, const std::string& prefix) {
        return text.starts_with(prefix) ? text.substr(prefix.size(), 20) : std::string();
    };
    // Everything said up to the reload's READY=1, but for the requests for more time. On a
    // loaded machine the start's listings and the questions may be held too, and said before
    // the restart is.
    std::vector<std::string> said;
    std::optional<std::size_t> heldAt;
    std::optional<std::size_t> reloadingAt;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ::testing::PrintToString(said);
        const auto datagram = receiver.next(60s);
        ASSERT_TRUE(datagram) << ::testing::PrintToString(said);
        if (datagram->text.starts_with("EXTEND_TIMEOUT_USEC=")) continue;
        said.push_back(datagram->text);
        if (!heldAt && !sinceFrom(datagram->text, during + "restarting nginx since ").empty()) {
            heldAt = said.size() - 1;
            loop.hangup();
        }
        if (heldAt && !reloadingAt && datagram->text.starts_with("RELOADING=1\n")) {
            reloadingAt = said.size() - 1;
        }
        if (reloadingAt && datagram->text.starts_with(kReadyPrefix)) break;
    }
    ASSERT_TRUE(loop.stop());
    // (The loop ends only after RELOADING=1, which it takes only after the held restart.)
    const std::size_t h = *heldAt;
    const std::size_t r = *reloadingAt;
    ASSERT_GE(r, h + 4) << ::testing::PrintToString(said);
    // (A held listing says so while the start lasts.)
    const auto beforeHeld = said.begin() + static_cast<std::ptrdiff_t>(h);
    const auto ready = std::find(said.begin(), beforeHeld,
                                 kReadyPrefix + "watching 2 services: nginx redis-server");
    ASSERT_NE(ready, beforeHeld) << ::testing::PrintToString(said);
    EXPECT_TRUE(std::all_of(said.begin(), ready, [](const std::string& text) {
        return text.starts_with("STATUS=starting");
    })) << ::testing::PrintToString(said);
    const std::string held = sinceFrom(said[h], during + "restarting nginx since ");
    EXPECT_EQ(said[h + 1], during + "restarting nginx since " + held + "; reload pending");
    const std::string pass = sinceFrom(said[h + 2], during + "check pass under way since ");
    EXPECT_LE(pass, held);
    EXPECT_EQ(said[h + 2], during + "check pass under way since " + pass + "; reload pending");
    // Until the pass ends, whatever else holds it is said with the reload pending; the pass's
    // READY=1 comes before the reload's RELOADING=1, and a held listing of the reload says so.
    for (std::size_t i = h + 3; i + 1 < r; ++i) {
        EXPECT_TRUE(said[i].starts_with(during) && said[i].ends_with("; reload pending"))
            << said[i];
    }
    EXPECT_TRUE(said[r - 1].starts_with(kReadyPrefix + "watching 2 services: nginx redis-server; "
                                                       "last check "))
        << said[r - 1];
    for (std::size_t i = r + 1; i + 1 < said.size(); ++i) {
        EXPECT_TRUE(said[i].starts_with(during) && said[i].find(" since ") != std::string::npos)
            << said[i];
    }
    EXPECT_EQ(qtest::eventMessages(loop.out()),
              (std::vector<std::string>{"nginx was down; restarted successfully",
                                        "redis-server was down; restarted successfully",
                                        "catalogue reloaded; watching 2 services"}));
}

// ---------------------------------------------------------------------------------------
// The manager's watchdog

// WATCHDOG_USEC and WATCHDOG_PID set in the loop's own process before it starts; "self" is
// its own process ID.
std::function<void()> watchdogEnv(std::optional<std::string> usec, std::optional<std::string> pid) {
    return [usec, pid] {
        if (usec) ::setenv("WATCHDOG_USEC", usec->c_str(), 1);
        if (pid) {
            const std::string value = *pid == "self" ? std::to_string(::getpid()) : *pid;
            ::setenv("WATCHDOG_PID", value.c_str(), 1);
        }
    };
}

struct WatchdogCase {
    std::string name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    bool asked;
};

void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

class Watchdog : public ::testing::TestWithParam<WatchdogCase> {};

// WATCHDOG=1 only when the manager asked this process for it, then again and again while the
// loop waits for a tick that is far off; children never see the request.
TEST_P(Watchdog, PingsOnlyWhenAskedForItself) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("watchdog-asked");
    standIn.listing("nginx.service enabled\n");
    const std::string real = standIn.dir() + "/systemctl.real";
    std::filesystem::rename(standIn.binDir() + "/systemctl", real);
    qtest::writeFile(standIn.binDir() + "/systemctl",
                     "#!/bin/sh\nprintf '%s %s\\n' \"${WATCHDOG_USEC-unset}\" "
                     "\"${WATCHDOG_PID-unset}\" >>" +
                         standIn.dir() + "/watchdog-env\nexec " + real + " \"$@\"\n");
    std::filesystem::permissions(standIn.binDir() + "/systemctl",
                                 std::filesystem::perms::owner_all);
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, std::chrono::hours(1), 50ms, quorvane::kNotifyWait, {},
                   watchdogEnv(c.usec, c.pid));
    std::size_t pings = 0;
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Counted once the loop waits for its first tick.
    while (std::chrono::steady_clock::now() < deadline && (!ready || (c.asked && pings < 3))) {
        const auto datagram = receiver.next(5s);
        if (!datagram) break;
        EXPECT_EQ(datagram->sender, loop.pid());
        if (datagram->text == "WATCHDOG=1" && (ready || !c.asked)) ++pings;
        if (datagram->text.starts_with(kReadyPrefix)) ready = true;
    }
    ASSERT_TRUE(ready);
    if (c.asked) {
        EXPECT_EQ(pings, 3U) << "the watchdog was not kept alive while idle";
    } else {
        for (const auto& datagram : receiver.drain(1500ms)) {
            if (datagram.text == "WATCHDOG=1") ++pings;
        }
        EXPECT_EQ(pings, 0U);
    }
    ASSERT_TRUE(loop.stop());
    std::istringstream seen(qtest::readFile(standIn.dir() + "/watchdog-env"));
    std::size_t children = 0;
    for (std::string line; std::getline(seen, line); ++children) EXPECT_EQ(line, "unset unset");
    EXPECT_EQ(children, qtest::kCallsPerResolution);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Watchdog,
    ::testing::Values(WatchdogCase{"AskedForThisProcess", "400000", "self", true},
                      WatchdogCase{"AskedWithoutAProcess", "400000", std::nullopt, true},
                      WatchdogCase{"AskedForAnotherProcess", "400000", "1", false},
                      WatchdogCase{"NotAsked", std::nullopt, std::nullopt, false},
                      WatchdogCase{"ZeroTime", "0", "self", false},
                      WatchdogCase{"NoNumber", "400ms", "self", false}),
    [](const auto& info) { return info.param.name; });

// While a call keeps the daemon waiting (a reload's listing, a held restart), WATCHDOG=1
// still comes: a held call longer than the watchdog time is no frozen daemon.
TEST(WatchdogWhileWaiting, ALongCallSaysTheDaemonIsAlive) {
    const qtest::StandIn standIn("watchdog-waiting");
    standIn.listing("nginx.service enabled\n");
    standIn.scenario(reloadListing(0, "sleep:5000+cat:listing+exit:0"));
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    // A tick far off; the watchdog time of a second: a ping every second of the listing.
    LoopChild loop(standIn, std::chrono::hours(1), 50ms, quorvane::kNotifyWait, {},
                   watchdogEnv("1000000", "self"));
    ASSERT_TRUE(readyOn(receiver));
    loop.hangup();
    std::size_t during = 0;
    bool reloading = false;
    for (;;) {
        const auto datagram = receiver.next(60s);
        ASSERT_TRUE(datagram);
        if (datagram->text.starts_with("RELOADING=1")) reloading = true;
        if (reloading && datagram->text == "WATCHDOG=1") ++during;
        if (reloading && datagram->text.starts_with(kReadyPrefix)) break;
    }
    EXPECT_GE(during, 3U) << "WATCHDOG=1 during a 5 s listing";
    ASSERT_TRUE(loop.stop());
}

// With a watchdog time of 4/3 of the period or more, the tick carries the watchdog: idle, the
// loop's wait lasts beyond the next tick, so it wakes for the tick alone.
TEST(WatchdogWhileIdle, RidesOnTheTick) {
    QTEST_SKIP_UNDER_EMULATION("the loop's system call and its timeout");
    const qtest::StandIn standIn("watchdog-idle");
    standIn.listing("");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, 1s, 50ms, quorvane::kNotifyWait, {}, watchdogEnv("3000000", "self"));
    ASSERT_TRUE(readyOn(receiver));
    std::size_t pings = 0;
    while (pings < 3) {
        const auto datagram = receiver.next(30s);
        ASSERT_TRUE(datagram);
        if (datagram->text == "WATCHDOG=1") ++pings;
    }
    // In its wait (poll on its three descriptors), with a timeout past the next tick.
    long long timeoutMs = -1;
    ASSERT_TRUE(qtest::Process::waitUntil(
        [&] {
            const auto wait = qtest::pollWait(loop.pid());
            if (!wait || wait->descriptors != 3) return false;
            timeoutMs = wait->timeoutMs;
            return true;
        },
        20s));
    EXPECT_GT(timeoutMs, 1000) << "the loop wakes before the tick to keep the watchdog";
    EXPECT_LE(timeoutMs, 2250);
    ASSERT_TRUE(loop.stop());
}

// ---------------------------------------------------------------------------------------
// A child's output, read to its end

// Lines of filler units, about `bytes` of them.
std::string fillerUnits(std::size_t bytes) {
    std::string lines;
    for (std::size_t i = 0; lines.size() < bytes; ++i) {
        lines += "filler-unit-" + std::to_string(100000 + i) + ".service enabled enabled\n";
    }
    return lines;
}

struct OutputCase {
    std::string name;
    std::string scenario;
    std::map<std::string, std::string> files;  // in the stand-in's directory
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ListingReadToItsEnd : public ::testing::TestWithParam<OutputCase> {};

// Every line a listing's child wrote counts, however far it got before the daemon read: a
// listing larger than 64 KiB that a pipe of 1 MiB (a kernel with 64 KiB pages gives every pipe
// that much) holds whole when the child exits, and the last line, written by a process the
// child left behind after it had exited.
TEST_P(ListingReadToItsEnd, EveryUnitIsWatched) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("read-to-end-" + c.name);
    const qtest::Lingering lingering{standIn};
    for (const auto& [name, content] : c.files)
        qtest::writeFile(standIn.dir() + "/" + name, content);
    standIn.scenario(c.scenario);
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, std::chrono::hours(1));
    EXPECT_EQ(readyOn(receiver), kReadyPrefix + "watching 2 services: nginx redis-server");
    EXPECT_EQ(loop.err(), "");
    loop.hangup();
    ASSERT_TRUE(loop.waitReloads(1, 120s));
    EXPECT_EQ(readyOn(receiver), kReadyPrefix + "watching 2 services: nginx redis-server");
    EXPECT_EQ(qtest::eventMessages(loop.out()),
              std::vector<std::string>{"catalogue reloaded; watching 2 services"});
    EXPECT_EQ(loop.err(), "");
    EXPECT_TRUE(loop.stop());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingReadToItsEnd,
    ::testing::Values(
        OutputCase{
            "LargerThanAPipeOfSmallPages",
            "list-unit-files * pipe:1048576+cat:listing+exit:0\n",
            {{"listing", fillerUnits(450'000) + "nginx.service enabled enabled\n" +
                             fillerUnits(450'000) + "redis-server.service enabled enabled\n"}}},
        OutputCase{"LastLinesWrittenAfterTheChildExited",
                   "list-unit-files * cat:head+late:300:tail+exit:0\n",
                   {{"head", "nginx.service enabled enabled\nssh.service enabled enabled\n"},
                    {"tail", "cron.service enabled enabled\nredis-server.service enabled"}}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// SIGTERM

struct EndCase {
    std::string name;
    std::string scenario;  // the call of `verb` never answers
    std::string verb;
    bool reload;         // the held call is the reload's
    bool pause = false;  // the call of `verb` ends; the pause after it lasts ten minutes
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndedWhileACallRuns : public ::testing::TestWithParam<EndCase> {};

// SIGTERM while a call to systemctl runs: its child is ended and reaped first, then the daemon
// ends by SIGTERM, as it does when idle; the child is not left running on its own. SIGTERM
// during the pause after a restart ends the daemon too, long before the pause would.
TEST_P(EndedWhileACallRuns, TheChildIsEndedAndReapedFirst) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("end-" + c.name);
    standIn.listing("nginx.service enabled\n");
    standIn.scenario(c.scenario);
    LoopChild loop(standIn, c.verb == "list-unit-files" ? std::chrono::hours(1) : 300ms,
                   c.pause ? std::chrono::minutes(10) : 50ms);
    std::size_t calls = 1;
    if (c.reload) {
        ASSERT_TRUE(loop.waitSubscribed());
        loop.hangup();
        calls = kListsPerResolution + 1;
    }
    ASSERT_TRUE(waitCalls(standIn, c.verb, calls, 60s));
    const pid_t child = qtest::callsOf(standIn.calls(), c.verb).back().pid;
    const auto running = [](pid_t pid) {
        return qtest::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("systemctl") !=
               std::string::npos;
    };
    if (c.pause) {
        ASSERT_TRUE(qtest::Process::waitUntil([&] { return !running(child); }, 60s));
    } else {
        ASSERT_TRUE(running(child));
    }
    ::kill(loop.pid(), SIGTERM);
    const auto status = loop.waitEnd(60s);
    const bool left = running(child);
    if (left) ::kill(child, SIGKILL);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    EXPECT_FALSE(left) << "its child runs on";
    EXPECT_EQ(loop.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedWhileACallRuns,
    ::testing::Values(
        EndCase{"ListingAtTheStart", "list-unit-files * sleep:600000+exit:0\n", "list-unit-files",
                false},
        EndCase{"ListingOfAReload", reloadListing(0, "sleep:600000+exit:0"), "list-unit-files",
                true},
        EndCase{"Question", "is-failed nginx sleep:600000+exit:0\n", "is-failed", false},
        EndCase{"Restart", "is-failed nginx exit:0\nrestart nginx sleep:600000+exit:0\n", "restart",
                false},
        EndCase{"PauseAfterARestart", "is-failed nginx exit:0\nrestart nginx exit:0\n", "restart",
                false, true}),
    [](const auto& info) { return info.param.name; });

// A SIGHUP while a listing holds a reload: the status says a reload is pending, with the held
// listing and, once it has ended, with the reload going on; that reload follows.
TEST(WatchLoopNotify, AReloadAskedForDuringAHeldReloadIsPending) {
    const qtest::StandIn standIn("notify-pending-reload");
    standIn.listing("nginx.service enabled\nredis-server.service enabled\n");
    standIn.scenario(reloadListing(0, "sleep:3000+cat:listing+exit:0"));
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, std::chrono::hours(1), 50ms, quorvane::kNotifyWait,
                   [](quorvane::WatchSettings& s) { s.heldAfter = 500ms; });
    ASSERT_TRUE(readyOn(receiver));
    loop.hangup();
    const std::string during = "STATUS=watching 2 services: nginx redis-server; ";
    std::vector<std::string> said;
    std::size_t ready = 0;
    bool asked = false;
    while (ready < 2) {
        const auto datagram = receiver.next(120s);
        ASSERT_TRUE(datagram) << ::testing::PrintToString(said);
        if (datagram->text.starts_with("EXTEND_TIMEOUT_USEC=")) continue;
        said.push_back(datagram->text);
        if (!asked && datagram->text.starts_with(during + "listing unit files since ")) {
            loop.hangup();
            asked = true;
        }
        if (datagram->text.starts_with(kReadyPrefix)) ++ready;
    }
    ASSERT_TRUE(loop.waitReloads(2, 120s)) << "the pending reload did not follow";
    ASSERT_TRUE(loop.stop());
    const auto held = std::find_if(said.begin(), said.end(), [&](const std::string& text) {
        return text.starts_with(during + "listing unit files since ");
    });
    ASSERT_NE(held, said.end()) << ::testing::PrintToString(said);
    ASSERT_GE(said.end() - held, 4) << ::testing::PrintToString(said);
    EXPECT_EQ(*(held + 1), *held + "; reload pending");
    EXPECT_TRUE((held + 2)->starts_with(during + "reload under way since ") &&
                (held + 2)->ends_with("; reload pending"))
        << *(held + 2);
    EXPECT_TRUE((held + 3)->starts_with(kReadyPrefix)) << *(held + 3);
}

// ---------------------------------------------------------------------------------------
// Any watchdog time the manager can pass

struct WatchdogTimeCase {
    std::string name;
    std::string usec;
    bool pings;
};

void PrintTo(const WatchdogTimeCase& c, std::ostream* os) { *os << c.name; }

class WatchdogTime : public ::testing::TestWithParam<WatchdogTimeCase> {};

// From a microsecond to 2^64 - 1 microseconds, the pings stay sane: at most one every 10 ms,
// however short the time, and about one a period for any time far longer than the period;
// the loop does not spin; and a pass with a restart ends, its pause whole.
TEST_P(WatchdogTime, PingsStaySaneAndThePassEnds) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("watchdog-time-" + c.name);
    standIn.listing("nginx.service enabled\n");
    standIn.scenario(
        "is-failed nginx exit:0,exit:1\nrestart nginx exit:0\nis-active nginx exit:0\n");
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    const auto period = 2s;
    const auto pause = 3s;
    LoopChild loop(standIn, period, pause, quorvane::kNotifyWait, {}, watchdogEnv(c.usec, "self"));
    const auto cpuTime = [&] {
        std::istringstream stat(qtest::readFile("/proc/" + std::to_string(loop.pid()) + "/stat"));
        std::string field;
        long long ticks = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i >= 14) ticks += std::atoll(field.c_str());  // utime, stime
        }
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    ASSERT_TRUE(readyOn(receiver));
    const auto from = std::chrono::steady_clock::now();
    const double cpuFrom = cpuTime();
    std::size_t pings = 0;
    std::size_t passes = 0;
    while (passes < 2) {
        const auto datagram = receiver.next(60s);
        ASSERT_TRUE(datagram) << passes << " passes, " << pings << " pings";
        if (datagram->text == "WATCHDOG=1") ++pings;
        if (datagram->text.starts_with(kReadyPrefix)) ++passes;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const double cpu = cpuTime() - cpuFrom;
    ASSERT_TRUE(loop.stop());
    const auto restarts = qtest::callsOf(standIn.calls(), "restart");
    const auto active = qtest::callsOf(standIn.calls(), "is-active");
    ASSERT_EQ(restarts.size(), 1u);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_GE(active[0].monotonicNs - restarts[0].monotonicNs, ns(pause)) << "the pause was cut";
    EXPECT_EQ(qtest::eventMessages(loop.out()),
              std::vector<std::string>{"nginx was down; restarted successfully"});
    if (c.pings) {
        EXPECT_GE(pings, 2u) << "in " << seconds << " s";
    } else {
        EXPECT_EQ(pings, 0u);
    }
    EXPECT_LE(static_cast<double>(pings), seconds * 100 + 10) << "in " << seconds << " s";
    EXPECT_LT(cpu, seconds / 2) << "s of CPU in " << seconds << " s: the loop spins";
}

INSTANTIATE_TEST_SUITE_P(
    Times, WatchdogTime,
    ::testing::Values(WatchdogTimeCase{"OneMicrosecond", "1", true},
                      WatchdogTimeCase{"TenMilliseconds", "10000", true},
                      WatchdogTimeCase{"ThreeMinutes", "180000000", true},
                      WatchdogTimeCase{"AYear", "31536000000000", true},
                      WatchdogTimeCase{"TwoThousandYears", "63072000000000000", true},
                      WatchdogTimeCase{"LargestSigned", "9223372036854775807", true},
                      WatchdogTimeCase{"LargestUnsigned", "18446744073709551615", true},
                      WatchdogTimeCase{"PastTheLargest", "18446744073709551616", false},
                      WatchdogTimeCase{"Garbage", "3min", false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Names from outside, made visible

// A listed name with control characters and bytes that are not UTF-8 (one that would erase
// the line and write over it on a terminal) is written visible in the status, the event lines
// and the manager's reason that follows; systemctl gets the name as listed.
TEST(WatchLoop, NamesAndReasonsAreWrittenVisible) {
    const std::string forged = "php\x1b[2K\x1b[1Gforged-fpm";
    const std::string broken =
        "php\xc2\x9b"
        "31m\xff-fpm";
    const std::string forgedShown = "php\\x1b[2K\\x1b[1Gforged-fpm";
    const std::string brokenShown = "php\\xc2\\x9b31m\\xff-fpm";
    const qtest::StandIn standIn("visible-names");
    standIn.listing(forged + ".service enabled\n" + broken + ".service enabled\n");
    standIn.scenario("is-failed * exit:0\nrestart * caterr:said+exit:1\n");
    qtest::writeFile(standIn.dir() + "/said",
                     "Failed\xe2\x80\xa8to\xc2\x85restart\x9b\x07 it\x7f\xe2\x80\xa9.\n");
    const std::string saidShown =
        " restart: Failed\\xe2\\x80\\xa8to\\xc2\\x85restart\\x9b\\x07 it\\x7f\\xe2\\x80\\xa9.";
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const NotifySocketFor manager(receiver.name());
    LoopChild loop(standIn, 400ms);
    EXPECT_EQ(readyOn(receiver),
              kReadyPrefix + "watching 2 services: " + forgedShown + " " + brokenShown);
    ASSERT_TRUE(waitCalls(standIn, "restart", 2));
    ASSERT_TRUE(qtest::Process::waitUntil(
        [&] { return qtest::eventMessages(loop.err()).size() >= 2; }, 20s));
    ASSERT_TRUE(loop.stop());
    const std::string failed = " restart command failed: exit status 1";
    auto events = qtest::eventMessages(loop.out());
    ASSERT_GE(events.size(), 2u);
    events.resize(2);
    EXPECT_EQ(events, (std::vector<std::string>{forgedShown + failed, brokenShown + failed}));
    auto logged = qtest::eventMessages(loop.log());
    ASSERT_GE(logged.size(), 2u);
    logged.resize(2);
    EXPECT_EQ(logged, events);
    auto said = qtest::eventMessages(loop.err());
    said.resize(2);
    EXPECT_EQ(said, (std::vector<std::string>{forgedShown + saidShown, brokenShown + saidShown}));
    const auto restarts = qtest::callsOf(standIn.calls(), "restart");
    EXPECT_EQ(restarts[0].args, (std::vector<std::string>{"restart", forged}));
    EXPECT_EQ(restarts[1].args, (std::vector<std::string>{"restart", broken}));
}

}  // namespace
