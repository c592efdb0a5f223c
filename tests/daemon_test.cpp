// The shipped binary in daemon mode, with the real log path in a private mount namespace and
// the stand-in systemctl on PATH: signals, reloads over time, a lost stdout reader, a real tick.
#include "catalogue.hpp"
#include "harness.hpp"
#include "loop_support.hpp"
#include "notify_receiver.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qtest::Call;
using qtest::waitCalls;

constexpr std::size_t kListsPerResolution = quorvane::kCatalogue.size();
constexpr long long kSecond = 1'000'000'000LL;

// `quorvane --daemon` with /var/log bound to a fresh directory holding an empty log file,
// and a notification socket of the test's that tells when it is ready; or, `told` false, with
// NOTIFY_SOCKET as the test left it, when readiness is seen in what the kernel shows of it.
class Daemon {
public:
    explicit Daemon(const qtest::StandIn& standIn, std::function<void()> inChild = {},
                    bool told = true)
        : dir_(qtest::scratchDir("daemon")),
          logDir_(dir_ + "/var-log"),
          listener_(told ? std::make_unique<qtest::NotifyListener>() : nullptr) {
        std::filesystem::create_directories(logDir_);
        qtest::writeFile(logDir_ + "/quorvane.log", "");
        auto env = standIn.env();
        if (listener_) env["NOTIFY_SOCKET"] = listener_->name();
        started_ = qtest::monotonicNs();
        process_ = std::make_unique<qtest::Process>(
            dir_, qtest::ProcessOptions{.argv = {qtest::quorvaneBinary(), "--daemon"},
                                        .env = env,
                                        .logDir = logDir_,
                                        .inChild = std::move(inChild)});
        if (listener_) listener_->start();
    }

    qtest::Process& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }
    long long started() const { return started_; }
    std::string out() const { return process_->out(); }
    std::string err() const { return process_->err(); }
    std::string log() const { return qtest::readFile(logDir_ + "/quorvane.log"); }
    // Waits until SIGHUP is taken over: the daemon's first READY=1.
    bool waitSubscribed() const {
        if (!listener_) {
            // Unheard, the daemon is seen taking it over.
            return qtest::Process::waitUntil([this] { return qtest::hangupTaken(pid()); }, 60s);
        }
        return listener_->waitReady(1, 60s);
    }
    // Reload lines on stdout, counted cheaply (every line the daemon writes here is one).
    std::size_t outLines() const {
        const std::string text = out();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    bool waitOutLines(std::size_t n, std::chrono::milliseconds limit = 20s) const {
        return qtest::Process::waitUntil([&] { return outLines() >= n; }, limit);
    }

private:
    std::string dir_;
    std::string logDir_;
    std::unique_ptr<qtest::NotifyListener> listener_;
    long long started_ = 0;
    std::unique_ptr<qtest::Process> process_;
};

const std::string kTwoUnits = "nginx.service enabled\nmariadb.service enabled\n";
const std::string kSlowListing = "list-unit-files * sleep:30+cat:listing+exit:0\n";
const std::string kNoSignals = "0000000000000000";

enum class Phase { initialResolution, idle, reload };

struct EndCase {
    std::string name;
    int signo;
    Phase phase;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class Ending : public ::testing::TestWithParam<EndCase> {};

// SIGHUP ends the daemon only before it has subscribed; every other signal keeps its default
// effect throughout, abandoning a reload in progress.
TEST_P(Ending, SignalEndsTheDaemonWithItsDefaultEffect) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    const qtest::StandIn standIn("end-" + c.name);
    standIn.listing(kTwoUnits);
    standIn.scenario(kSlowListing);
    Daemon daemon(standIn);
    switch (c.phase) {
    case Phase::initialResolution:
        ASSERT_TRUE(waitCalls(standIn, "list-unit-files", 1));
        break;
    case Phase::idle:
        ASSERT_TRUE(daemon.waitSubscribed());
        break;
    case Phase::reload:
        ASSERT_TRUE(daemon.waitSubscribed());
        daemon.process().signal(SIGHUP);
        ASSERT_TRUE(waitCalls(standIn, "list-unit-files", kListsPerResolution + 1));
        break;
    }
    daemon.process().signal(c.signo);
    if (c.phase != Phase::idle) {
        ASSERT_LT(qtest::countVerb(standIn.calls(), "list-unit-files"),
                  (c.phase == Phase::reload ? 2 : 1) * kListsPerResolution)
            << "the signal must arrive while the catalogue is being resolved";
    }
    const int status = daemon.process().wait(10s);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signo);
    EXPECT_EQ(daemon.out(), "");
    EXPECT_EQ(daemon.err(), "");
    EXPECT_EQ(daemon.log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ending,
    ::testing::Values(EndCase{"HangupDuringInitialResolution", SIGHUP, Phase::initialResolution},
                      EndCase{"TermDuringInitialResolution", SIGTERM, Phase::initialResolution},
                      EndCase{"TermWhileIdle", SIGTERM, Phase::idle},
                      EndCase{"InterruptWhileIdle", SIGINT, Phase::idle},
                      EndCase{"TermDuringReload", SIGTERM, Phase::reload}),
    [](const auto& info) { return info.param.name; });

// Started with SIGHUP ignored (as under nohup): a SIGHUP during the initial resolution is
// ignored as inherited, and once the daemon is subscribed, SIGHUP reloads all the same.
TEST(Daemon, StartedWithHangupIgnoredStillReloads) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("hup-ignored");
    standIn.listing(kTwoUnits);
    standIn.scenario(kSlowListing);
    Daemon daemon(standIn, [] { ::signal(SIGHUP, SIG_IGN); });
    ASSERT_TRUE(waitCalls(standIn, "list-unit-files", 1));
    daemon.process().signal(SIGHUP);
    ASSERT_LT(qtest::countVerb(standIn.calls(), "list-unit-files"), kListsPerResolution);
    ASSERT_TRUE(daemon.waitSubscribed());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(daemon.out(), "") << "the early SIGHUP was ignored, not kept for later";

    for (std::size_t n = 1; n <= 2; ++n) {
        daemon.process().signal(SIGHUP);
        ASSERT_TRUE(daemon.waitOutLines(n));
    }
    ASSERT_TRUE(daemon.process().running());
    const std::vector<std::string> expected(2, "catalogue reloaded; watching 2 services");
    EXPECT_EQ(qtest::eventMessages(daemon.out()), expected);
    EXPECT_EQ(qtest::eventMessages(daemon.log()), expected);
    EXPECT_EQ(daemon.err(), "");
    // What the daemon inherited is not handed on: the reloads' children start clean.
    const auto lists = qtest::callsOf(standIn.calls(), "list-unit-files");
    ASSERT_EQ(lists.size(), 3 * kListsPerResolution);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(lists[i].sigBlocked, kNoSignals) << "call " << i;
        EXPECT_EQ(lists[i].sigIgnored, kNoSignals) << "call " << i;
    }
}

// Reload after reload, nothing accumulates: descriptors, memory, children. As many reloads as
// a minute takes, up to 300, each waited for: the growth is judged over those (how many there
// were is said), so a slow or busy machine makes the soak shorter, not its verdict different.
TEST(Daemon, ReloadsForAMinuteLeaveNothingBehind) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("reloads");
    standIn.listing("redis-server.service enabled\nnginx.service enabled\n");
    const auto inherited = qtest::inheritedDescriptors();
    Daemon daemon(standIn);
    ASSERT_TRUE(daemon.waitSubscribed());
    ASSERT_TRUE(qtest::Process::waitUntil([&] { return qtest::idleInItsWait(daemon.pid()); }, 20s));
    const auto fdsBefore = qtest::openedDescriptors(daemon.pid(), inherited);
    ASSERT_FALSE(fdsBefore.empty());
    EXPECT_EQ(qtest::childrenOf(daemon.pid()), std::vector<std::string>{});

    constexpr std::size_t kMost = 300;
    constexpr std::size_t kWarmUp = 10;
    constexpr std::size_t kFewest = kWarmUp + 20;
    const auto until = std::chrono::steady_clock::now() + 60s;
    long long rssWarm = -1;
    std::size_t reloads = 0;
    while (reloads < kMost && (reloads < kFewest || std::chrono::steady_clock::now() < until)) {
        daemon.process().signal(SIGHUP);
        ++reloads;
        ASSERT_TRUE(daemon.waitOutLines(reloads, 120s)) << "reload " << reloads;
        if (reloads == kWarmUp) rssWarm = qtest::residentKb(daemon.pid());
    }
    ASSERT_TRUE(daemon.process().running());
    // Looked at in its idle wait: a tick that fell due meanwhile has had its pass.
    ASSERT_TRUE(qtest::Process::waitUntil([&] { return qtest::idleInItsWait(daemon.pid()); }, 60s));
    const auto fdsAfter = qtest::openedDescriptors(daemon.pid(), inherited);
    const long long rssAfter = qtest::residentKb(daemon.pid());
    const auto children = qtest::childrenOf(daemon.pid());

    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_EQ(qtest::inheritedGone(daemon.pid(), inherited), std::set<int>{});
    ASSERT_GT(rssWarm, 0);
    std::cout << reloads << " reloads in the minute; VmRSS after " << kWarmUp << ": " << rssWarm
              << " kB, after " << reloads << ": " << rssAfter << " kB\n";
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory in quarantine: resident size says nothing there.
    static_cast<void>(rssAfter);
#else
    EXPECT_LE(rssAfter, rssWarm + 128) << "kB";
#endif
    EXPECT_EQ(children, std::vector<std::string>{});

    const auto messages = qtest::eventMessages(daemon.out());
    EXPECT_EQ(messages,
              std::vector<std::string>(reloads, "catalogue reloaded; watching 2 services"));
    EXPECT_EQ(qtest::eventMessages(daemon.log()), messages);
    EXPECT_EQ(daemon.err(), "");
    // Listing children started while SIGHUP is the daemon's own still start with nothing
    // blocked or ignored.
    // (A slow machine may see a tick meanwhile; its healthy checks do not matter here.)
    const auto calls = qtest::callsOf(standIn.calls(), "list-unit-files");
    ASSERT_EQ(calls.size(), (reloads + 1) * kListsPerResolution);
    for (std::size_t i = calls.size() - kListsPerResolution; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].sigBlocked, kNoSignals) << "call " << i;
        EXPECT_EQ(calls[i].sigIgnored, kNoSignals) << "call " << i;
        EXPECT_EQ(calls[i].fds, (std::vector<int>{0, 1, 2})) << "call " << i;
    }
}

// Standard streams the daemon cannot write: writes fail or go nowhere, the daemon carries on,
// the log file still gets every line, and its children still start on /dev/null alone.
struct LostStreams {
    const char* name;
    std::function<void()> arrange;
};

class DaemonWithoutStreams : public ::testing::TestWithParam<LostStreams> {};

TEST_P(DaemonWithoutStreams, CarriesOnAndLogsEveryLine) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("streams-gone");
    standIn.listing(kTwoUnits);
    Daemon daemon(standIn, GetParam().arrange);
    ASSERT_TRUE(daemon.waitSubscribed());
    for (std::size_t n = 1; n <= 3; ++n) {
        daemon.process().signal(SIGHUP);
        ASSERT_TRUE(qtest::Process::waitUntil(
            [&] { return qtest::countMessages(daemon.log(), qtest::kReloaded) >= n; }, 20s))
            << "reload " << n;
    }
    ASSERT_TRUE(daemon.process().running());
    EXPECT_EQ(qtest::eventMessages(daemon.log()),
              std::vector<std::string>(3, "catalogue reloaded; watching 2 services"));
    EXPECT_EQ(daemon.err(), "");
    EXPECT_EQ(daemon.out(), "");
    for (const auto& call : standIn.calls()) {
        EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(call.fd0, "/dev/null");
        EXPECT_EQ(call.fd2, "/dev/null");
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DaemonWithoutStreams,
                         ::testing::Values(LostStreams{"StdoutReaderGone",
                                                       [] {
                                                           int ends[2];
                                                           if (::pipe(ends) != 0) ::_exit(122);
                                                           ::dup2(ends[1], STDOUT_FILENO);
                                                           ::close(ends[0]);
                                                           ::close(ends[1]);
                                                       }},
                                           LostStreams{"AllThreeClosed",
                                                       [] {
                                                           ::close(STDIN_FILENO);
                                                           ::close(STDOUT_FILENO);
                                                           ::close(STDERR_FILENO);
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// One real tick of the shipped binary over every outcome a unit can have.
TEST(Daemon, RealTickChecksEveryUnitInCatalogueOrder) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("real-tick");
    standIn.listing(
        "mariadb.service enabled\nmemcached.service enabled\nssh.service enabled\n"
        "redis-server.service enabled\nphp8.2-fpm.service enabled\napache2.service enabled\n"
        "nginx.service enabled\n");
    standIn.scenario(
        "is-failed nginx exit:0\n"
        "restart nginx exit:0\n"
        "is-active nginx exit:0\n"
        "is-failed apache2 exit:1\n"
        "is-active apache2 exit:0\n"
        "is-failed php8.2-fpm exit:0\n"
        "restart php8.2-fpm exit:5\n"
        "is-failed redis-server exit:0\n"
        "restart redis-server exit:0\n"
        "is-active redis-server exit:3\n"
        "is-failed memcached exit:0\n"
        "restart memcached kill:9\n"
        "is-failed mariadb exit:1\n"
        "is-active mariadb exit:3\n");
    const std::vector<std::string> passCalls{
        "is-failed nginx",        "restart nginx",        "is-active nginx",
        "is-failed apache2",      "is-failed php8.2-fpm", "restart php8.2-fpm",
        "is-failed redis-server", "restart redis-server", "is-active redis-server",
        "is-failed memcached",    "restart memcached",    "is-failed mariadb"};
    Daemon daemon(standIn);
    ASSERT_TRUE(waitCalls(standIn, "is-failed", 6, 100s));
    std::this_thread::sleep_for(200ms);  // the pass's end, had it anything more to do
    daemon.process().signal(SIGKILL);
    daemon.process().wait();

    const auto calls = standIn.calls();
    std::vector<std::string> expectedCalls = qtest::resolutionCalls();
    expectedCalls.insert(expectedCalls.end(), passCalls.begin(), passCalls.end());
    ASSERT_EQ(qtest::callNames(calls), expectedCalls);

    const auto& lastList = calls[qtest::kCallsPerResolution - 1];
    const auto& firstCheck = calls[qtest::kCallsPerResolution];
    EXPECT_GE(firstCheck.monotonicNs, daemon.started() + 60 * kSecond);
    EXPECT_GE(firstCheck.monotonicNs, lastList.monotonicNs + 60 * kSecond);
    const auto at = [&](std::size_t passIndex) {
        return calls[qtest::kCallsPerResolution + passIndex];
    };
    EXPECT_GE(at(2).monotonicNs - at(1).monotonicNs, 3 * kSecond) << "nginx: pause after restart";
    EXPECT_GE(at(8).monotonicNs - at(7).monotonicNs, 3 * kSecond) << "redis-server: pause";

    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        const bool listing =
            qtest::isVerb(call, "list-unit-files") || qtest::isVerb(call, "list-units");
        EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << "call " << i;
        EXPECT_EQ(call.fd0, "/dev/null") << "call " << i;
        if (listing) {
            EXPECT_TRUE(call.fd1.starts_with("pipe:")) << "call " << i << ": " << call.fd1;
        } else {
            EXPECT_EQ(call.fd1, "/dev/null") << "call " << i;
        }
        // A restart's standard error is read, for the reason of a failure.
        if (qtest::isVerb(call, "restart")) {
            EXPECT_TRUE(call.fd2.starts_with("pipe:")) << "call " << i << ": " << call.fd2;
        } else {
            EXPECT_EQ(call.fd2, "/dev/null") << "call " << i;
        }
        EXPECT_EQ(call.sigBlocked, kNoSignals) << "call " << i;
        EXPECT_EQ(call.sigIgnored, kNoSignals) << "call " << i;
    }

    const std::vector<std::string> expected{"nginx was down; restarted successfully",
                                            "php8.2-fpm restart command failed: exit status 5",
                                            "redis-server still down after restart",
                                            "memcached restart command failed: signal: killed"};
    EXPECT_EQ(qtest::eventMessages(daemon.out()), expected);
    EXPECT_EQ(qtest::eventMessages(daemon.log()), expected);
    EXPECT_EQ(daemon.err(), "");
}

// What one run of the daemon showed the world, with what differs from run to run (times,
// process and pipe numbers) taken out.
struct Observed {
    std::string out, err, log;
    std::vector<std::string> calls;
    std::map<int, std::string> idleFds;
};

// Every line's first 20 bytes, where an event line has its time, made the same.
std::string withoutTimestamps(const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        kept += "2000-01-01T00:00:00Z" + line.substr(std::min<std::size_t>(line.size(), 20)) + "\n";
    }
    return kept;
}

std::string withoutNumbers(std::string target) {
    const auto open = target.find('[');
    return open == std::string::npos ? target : target.substr(0, open);
}

// The daemon started with NOTIFY_SOCKET set to `value` (unset when null), reloaded twice.
Observed observe(const std::string& label, const char* value) {
    const qtest::StandIn standIn("notify-" + label);
    standIn.listing(kTwoUnits);
    if (value != nullptr) {
        ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
        ::unsetenv("NOTIFY_SOCKET");
    }
    // (Whether a value is usable is the point: readiness is seen, not told.)
    Daemon daemon(standIn, {}, false);
    ::unsetenv("NOTIFY_SOCKET");
    Observed seen;
    if (!daemon.waitSubscribed()) return seen;
    for (std::size_t n = 1; n <= 2; ++n) {
        daemon.process().signal(SIGHUP);
        if (!daemon.waitOutLines(n)) return seen;
    }
    // The reload's line comes before its READY: the daemon is done once it waits again.
    if (!qtest::Process::waitUntil([&] { return qtest::idleInItsWait(daemon.pid()); }, 30s)) {
        return seen;
    }
    // Files by their names alone: each run has a directory of its own.
    for (const auto& [fd, target] : qtest::openDescriptors(daemon.pid())) {
        seen.idleFds[fd] =
            target.starts_with('/') ? std::filesystem::path(target).filename().string() : target;
    }
    daemon.process().signal(SIGKILL);
    daemon.process().wait();
    seen.out = withoutTimestamps(daemon.out());
    seen.err = daemon.err();
    seen.log = withoutTimestamps(daemon.log());
    for (const auto& call : standIn.calls()) {
        std::string text;
        for (const auto& arg : call.args) text += arg + " ";
        for (const int fd : call.fds) text += std::to_string(fd) + ",";
        text += " " + withoutNumbers(call.fd0) + " " + withoutNumbers(call.fd1) + " " +
                withoutNumbers(call.fd2) + " " + call.sigBlocked + " " + call.sigIgnored;
        seen.calls.push_back(text);
    }
    return seen;
}

// Whatever NOTIFY_SOCKET holds, the daemon's output, log file, children and descriptors are
// those of a daemon started without it; only a usable socket hears anything, and only the
// protocol's messages.
TEST(Daemon, NotifySocketChangesNothingButTheDatagrams) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string scratch = qtest::scratchDir("notify-values");
    const qtest::ShortDir shortDir(scratch);  // so that no value is too long by accident
    const std::string& dir = shortDir.path();
    qtest::writeFile(dir + "/file", "");
    const Observed reference = observe("unset", nullptr);
    ASSERT_EQ(qtest::eventMessages(reference.log),
              std::vector<std::string>(2, "catalogue reloaded; watching 2 services"));
    ASSERT_EQ(std::count_if(reference.calls.begin(), reference.calls.end(),
                            [](const std::string& c) { return c.starts_with("list-unit-files "); }),
              3 * kListsPerResolution);
    EXPECT_EQ(reference.err, "");

    qtest::NotifyReceiver receiver(dir + "/notify");
    // Read as a manager reads, all along: a slow resolution asks for more time every second,
    // and a queue left unread would fill and hold the daemon's READY back.
    std::vector<qtest::Datagram> received;
    std::atomic<bool> observed{false};
    std::thread reader([&] {
        while (!observed) {
            if (auto datagram = receiver.next(100ms)) received.push_back(std::move(*datagram));
        }
    });
    const std::vector<std::pair<std::string, std::string>> values{
        {"empty", ""},
        {"relative", "run/notify"},
        {"missing", dir + "/missing"},
        {"not-a-socket", dir + "/file"},
        {"directory", dir},
        {"too-long", "/" + std::string(120, 'x')},
        {"bare-at", "@"},
        {"usable", receiver.name()}};
    for (const auto& [label, value] : values) {
        SCOPED_TRACE(label);
        const Observed seen = observe(label, value.c_str());
        EXPECT_EQ(seen.out, reference.out);
        EXPECT_EQ(seen.err, reference.err);
        EXPECT_EQ(seen.log, reference.log);
        EXPECT_EQ(seen.calls, reference.calls);
        EXPECT_EQ(seen.idleFds, reference.idleFds);
    }
    observed = true;
    reader.join();
    for (auto& datagram : receiver.drain()) received.push_back(std::move(datagram));
    std::vector<std::string> heard;
    for (const auto& datagram : received) {
        const auto end = datagram.text.find("MONOTONIC_USEC=");
        std::string text = datagram.text.substr(0, end);
        // A resolution asks again every second it lasts: repeats say only how fast it was.
        if (heard.empty() || text != heard.back() || !text.starts_with("EXTEND")) {
            heard.push_back(std::move(text));
        }
    }
    // Each resolution, the start's and each reload's, asks for the time its calls may take
    // (the query limit and a minute) before its first call.
    const std::string extend = "EXTEND_TIMEOUT_USEC=180000000";
    const std::string ready = "READY=1\nSTATUS=watching 2 services: nginx mariadb";
    EXPECT_EQ(heard, (std::vector<std::string>{extend, ready, "RELOADING=1\n", extend, ready,
                                               "RELOADING=1\n", extend, ready}));
}

}  // namespace
