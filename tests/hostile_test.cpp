// The shipped binary in hostile surroundings, with the real log path in a private mount
// namespace and the stand-in systemctl on PATH: whatever sits at the log path, the limits and
// signal mask it is started with, and what the listing's child does, the daemon goes on
// watching the right units.
#include "catalogue.hpp"
#include "harness.hpp"
#include "loop_support.hpp"
#include "notify_receiver.hpp"
#include "stalled_pipe.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qtest::waitCalls;
using namespace std::string_literals;

constexpr std::size_t kListsPerResolution = quorvane::kCatalogue.size();
const std::string kTwoUnits = "nginx.service enabled\nredis-server.service enabled\n";
const std::string kWatchingTwo = "catalogue reloaded; watching 2 services";
const std::string kNoSignals = "0000000000000000";

// The stand-in's environment, and NOTIFY_SOCKET for `listener`.
std::map<std::string, std::string> toldEnv(const qtest::StandIn& standIn,
                                           const qtest::NotifyListener& listener) {
    auto env = standIn.env();
    env["NOTIFY_SOCKET"] = listener.name();
    return env;
}

// `quorvane --daemon` with /var/log bound to `logDir`, prepared by the caller, and a
// notification socket of the test's that tells when it is ready.
class Daemon {
public:
    Daemon(const qtest::StandIn& standIn, const std::string& dir, const std::string& logDir,
           std::function<void()> inChild)
        : logDir_(logDir),
          process_(dir, {.argv = {qtest::quorvaneBinary(), "--daemon"},
                         .env = toldEnv(standIn, listener_),
                         .logDir = logDir,
                         .inChild = std::move(inChild)}) {
        listener_.start();
    }

    qtest::Process& process() { return process_; }
    std::string log() const { return qtest::readFile(logDir_ + "/quorvane.log"); }
    pid_t pid() const { return process_.pid(); }
    // Waits until SIGHUP is taken over: the daemon's first READY=1.
    bool waitSubscribed(std::chrono::milliseconds limit = 180s) const {
        return listener_.waitReady(1, limit);
    }
    // Whether it has said READY=1 by now.
    bool ready() const { return listener_.waitReady(1, 0s); }
    // Sends SIGHUP and waits for the reload's line on standard output (the n-th in all).
    bool reload(std::size_t n, std::chrono::milliseconds limit = 30s) {
        process_.signal(SIGHUP);
        return waitLines(&qtest::Process::out, n, limit);
    }
    bool waitLines(std::string (qtest::Process::*stream)() const, std::size_t n,
                   std::chrono::milliseconds limit = 20s) const {
        return qtest::Process::waitUntil(
            [&] {
                const std::string text = (process_.*stream)();
                return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
            },
            limit);
    }
    long kb(const std::string& key) const {
        return std::atol(qtest::procStatusField(pid(), key).c_str());
    }

private:
    std::string logDir_;
    qtest::NotifyListener listener_;  // before the process, which is told its name
    qtest::Process process_;
};

void limit(int resource, rlim_t bytes) {
    const rlimit value{bytes, bytes};
    if (::setrlimit(resource, &value) != 0) ::_exit(123);
}

// ---------------------------------------------------------------------------------------
// What sits at the log path

struct LogCase {
    const char* name;
    std::function<void(const std::string& logDir)> host;  // prepares the directory beforehand
    std::function<void()> inChild;                        // in the daemon's namespace
    std::string diagnostic;                               // on standard error, per event
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

constexpr rlim_t kSizeLimit = 65536;

const LogCase kLogCases[] = {
    // Opening for writing waits for a reader, unless told not to.
    {"FifoWithoutReader",
     [](const std::string& d) { ::mkfifo((d + "/quorvane.log").c_str(), 0644); }, nullptr,
     "cannot append to log: open /var/log/quorvane.log: no such device or address"},
    // Writing past the limit raises SIGXFSZ, whose default ends the process.
    {"FileAboveSizeLimit",
     [](const std::string& d) {
         qtest::writeFile(d + "/quorvane.log", std::string(kSizeLimit + 1, 'x') + "\n");
     },
     [] { limit(RLIMIT_FSIZE, kSizeLimit); },
     "failed to write to log: write /var/log/quorvane.log: file too large"},
    // One page of room, six bytes of it free: the first line is cut short; its rest then
    // meets the full disk. (The second event finds it full from the start.)
    {"DiskFillsInTheLine", [](const std::string&) {},
     [] {
         if (::mount("tmpfs", "/var/log", "tmpfs", 0, "size=4k,mode=755") != 0) ::_exit(124);
         qtest::writeFile("/var/log/quorvane.log", std::string(4090, 'x'));
     },
     "failed to write to log: write /var/log/quorvane.log: no space left on device"},
};

class HostileLog : public ::testing::TestWithParam<LogCase> {};

// Each event gets its diagnostic and the loop goes on; children still start clean.
TEST_P(HostileLog, DiagnosedAndTheLoopGoesOn) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    const qtest::StandIn standIn(std::string("hostile-log-") + c.name);
    standIn.listing(kTwoUnits);
    const std::string dir = qtest::scratchDir("hostile-log");
    const std::string logDir = dir + "/var-log";
    std::filesystem::create_directories(logDir);
    c.host(logDir);
    Daemon daemon(standIn, dir, logDir, c.inChild);
    ASSERT_TRUE(daemon.waitSubscribed());

    for (std::size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(daemon.reload(n)) << "reload " << n << "; stderr: " << daemon.process().err();
        ASSERT_TRUE(daemon.waitLines(&qtest::Process::err, n)) << "reload " << n;
    }
    ASSERT_TRUE(daemon.process().running());
    EXPECT_EQ(qtest::eventMessages(daemon.process().out()),
              std::vector<std::string>(2, kWatchingTwo));
    EXPECT_EQ(qtest::eventMessages(daemon.process().err()),
              std::vector<std::string>(2, c.diagnostic));
    const auto lists = qtest::callsOf(standIn.calls(), "list-unit-files");
    ASSERT_EQ(lists.size(), 3 * kListsPerResolution);
    for (const auto& call : lists) {
        EXPECT_EQ(call.sigBlocked, kNoSignals);
        EXPECT_EQ(call.sigIgnored, kNoSignals);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileLog, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A signal mask inherited blocked

struct MaskCase {
    const char* name;
    int signo;
    bool duringInitialResolution;  // else once subscribed, while idle
};

class InheritedMask : public ::testing::TestWithParam<MaskCase> {};

// Started with SIGHUP, SIGINT and SIGTERM blocked, the daemon still ends as it would with
// nothing blocked; once subscribed it blocks SIGHUP and SIGTERM alone (it takes both from
// descriptors of its own).
TEST_P(InheritedMask, SignalsKeepTheirDefaultEffect) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    const qtest::StandIn standIn(std::string("hostile-mask-") + c.name);
    standIn.listing(kTwoUnits);
    if (c.duringInitialResolution) standIn.scenario("list-unit-files * sleep:30000+exit:0\n");
    const std::string dir = qtest::scratchDir("hostile-mask");
    const std::string logDir = dir + "/var-log";
    std::filesystem::create_directories(logDir);
    Daemon daemon(standIn, dir, logDir, [] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signo : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&blocked, signo);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    });
    if (c.duringInitialResolution) {
        ASSERT_TRUE(waitCalls(standIn, "list-unit-files", 1));
    } else {
        ASSERT_TRUE(daemon.waitSubscribed());
        if (qtest::emulated().empty()) {  // (the kernel shows an emulator's own mask)
            EXPECT_EQ(qtest::procStatusField(daemon.pid(), "SigBlk"), "0000000000004001");
        }
    }
    daemon.process().signal(c.signo);
    const int status = daemon.process().wait(10s);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signo);
    EXPECT_EQ(daemon.process().out(), "");
    EXPECT_EQ(daemon.process().err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, InheritedMask,
                         ::testing::Values(MaskCase{"TermWhileIdle", SIGTERM, false},
                                           MaskCase{"HangupDuringInitialResolution", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// What the listing's child does

// An address-space limit on the daemon (its children inherit it). AddressSanitizer reserves
// far more address space than any such limit allows, so sanitized builds run without one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr rlim_t kAddressSpace = 128u << 20;

void limitAddressSpace() {
    if (!kSanitized) limit(RLIMIT_AS, kAddressSpace);
}

// Fifteen ordinary listings for the initial resolution, then `step` for the first listing of
// the reload (the one for "nginx"), then ordinary ones again.
std::string reloadListingStep(const std::string& step) {
    std::string steps;
    for (std::size_t i = 0; i < kListsPerResolution; ++i) steps += "cat:listing+exit:0,";
    return "list-unit-files * " + steps + step + ",cat:listing+exit:0\n";
}

struct ListingCase {
    const char* name;
    std::string listing;
    std::string scenario;
    std::map<std::string, std::string> files;  // in the stand-in's directory
    std::function<void()> inChild;
    std::size_t watched;  // after the reload
    bool needsLimit;      // the fault shows only under the address-space limit
    long peakGrowthKb;    // the most the reload may add to the daemon's peak memory; -1: any
    std::function<void(const qtest::StandIn&)> check;
    std::vector<std::string> said{};  // on standard error
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kBlocks = 2500;  // of 64 KiB: 160 MiB

const ListingCase kListingCases[] = {
    // systemctl exits, a process it left behind holds the pipe for three seconds: the listing
    // is read until that process lets it go, and no child is left unreaped.
    {"PipeHeldAfterExit",
     kTwoUnits,
     reloadListingStep("cat:listing+linger:3000+exit:0"),
     {},
     nullptr,
     2,
     false,
     -1,
     nullptr},
    // "php\0-fpm" matches php*-fpm, and as an argument would name the unit "php".
    {"NulInsideAName",
     "php\0-fpm.service enabled\nphp8.2-fpm.service enabled\nnginx.service enabled\n"s,
     "",
     {},
     nullptr,
     2,
     false,
     -1,
     [](const qtest::StandIn& standIn) {
         // The first check pass, a period after the start.
         ASSERT_TRUE(waitCalls(standIn, "is-failed", 2, 100s));
         std::this_thread::sleep_for(200ms);
         EXPECT_EQ(qtest::callNames(qtest::callsOf(standIn.calls(), "is-failed")),
                   (std::vector<std::string>{"is-failed nginx", "is-failed php8.2-fpm"}));
     }},
    // 320 MiB without a newline but one: a line with a unit name and an endless tail, then an
    // endless first field. The name counts, the field does not, and memory stays flat (under
    // AddressSanitizer, whose fake stacks and quarantine take a few megabytes, flat enough).
    {"EndlessLines",
     kTwoUnits,
     reloadListingStep("cat:head+repeat:" + std::to_string(kBlocks) +
                       ":block+cat:newline+repeat:" + std::to_string(kBlocks) + ":block+exit:0"),
     {{"head", "nginx.service enabled "}, {"newline", "\n"}, {"block", std::string(65536, 'x')}},
     limitAddressSpace,
     2,
     false,
     kSanitized ? 16384 : 1024,
     nullptr},
    // Three million names that match: the listing runs out of memory and fails alone, as if
    // systemctl had failed, and its pattern keeps what it had; the daemon and the other
    // listings go on.
    {"OutOfMemoryInAListing",
     kTwoUnits,
     reloadListingStep("repeat:3000000:line+exit:0"),
     {{"line", "nginx.service enabled\n"}},
     limitAddressSpace,
     2,
     true,
     -1,
     nullptr,
     {"listing unit files for \"nginx\": out of memory; keeping nginx"}},
};

class HostileListing : public ::testing::TestWithParam<ListingCase> {};

// The initial resolution ends, a reload finds the units it should, nothing is left unreaped.
TEST_P(HostileListing, WatchesTheRightUnits) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    if (c.needsLimit && kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
    const qtest::StandIn standIn(std::string("hostile-listing-") + c.name);
    const qtest::Lingering lingering{standIn};
    standIn.listing(c.listing);
    standIn.scenario(c.scenario);
    for (const auto& [name, content] : c.files) {
        qtest::writeFile(standIn.dir() + "/" + name, content);
    }
    const std::string dir = qtest::scratchDir("hostile-listing");
    const std::string logDir = dir + "/var-log";
    std::filesystem::create_directories(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "");
    Daemon daemon(standIn, dir, logDir, c.inChild);
    ASSERT_TRUE(daemon.waitSubscribed()) << "the initial resolution stalled";
    EXPECT_EQ(qtest::childrenOf(daemon.pid()), std::vector<std::string>{});
    const long peakBefore = daemon.kb("VmHWM");
    // Room for the largest listing (66 MB from the stand-in) on a machine busy with other work.
    ASSERT_TRUE(daemon.reload(1, 120s));
    const long peakAfter = daemon.kb("VmHWM");
    ASSERT_TRUE(daemon.process().running());
    ASSERT_TRUE(qtest::Process::waitUntil([&] { return !daemon.log().empty(); }, 20s));

    const std::string watching =
        "catalogue reloaded; watching " + std::to_string(c.watched) + " services";
    EXPECT_EQ(qtest::eventMessages(daemon.process().out()), std::vector<std::string>{watching});
    EXPECT_EQ(qtest::eventMessages(daemon.log()), std::vector<std::string>{watching});
    EXPECT_EQ(qtest::eventMessages(daemon.process().err()), c.said);
    EXPECT_EQ(qtest::childrenOf(daemon.pid()), std::vector<std::string>{});
    if (c.peakGrowthKb >= 0) {
        std::cout << "VmHWM before the reload: " << peakBefore << " kB, after: " << peakAfter
                  << " kB\n";
        EXPECT_LE(peakAfter, peakBefore + c.peakGrowthKb) << "kB";
    }
    if (c.check) c.check(standIn);
    EXPECT_TRUE(daemon.process().running());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileListing, ::testing::ValuesIn(kListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Outputs that stop taking lines: standard output a pipe whose reader stopped reading (as a
// stalled journal leaves it), and also a FIFO at the log path whose reader stopped. At the
// first real tick two units have failed: both are restarted in that one pass, each line is
// given up where it cannot go after the compiled-in wait and said on standard error, and the
// daemon goes on.

struct StallCase {
    const char* name;
    bool logFifo;
    std::vector<std::string> inLog;    // the log file's events
    std::vector<std::string> onError;  // standard error's
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

const std::string kStdoutStalled = "failed to write to standard output: timed out after 5 s";
const std::string kLogStalled =
    "failed to write to log: write /var/log/quorvane.log: timed out after 5 s";
const StallCase kStallCases[] = {
    {"StandardOutput",
     false,
     {"nginx was down; restarted successfully", "redis-server was down; restarted successfully"},
     {kStdoutStalled, kStdoutStalled}},
    {"StandardOutputAndFifoLog",
     true,
     {},
     {kStdoutStalled, kLogStalled, kStdoutStalled, kLogStalled}},
};

class StalledOutputs : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledOutputs, BothFailedUnitsRestartedInOnePass) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    const qtest::StandIn standIn(std::string("hostile-stall-") + c.name);
    standIn.listing(kTwoUnits);
    standIn.scenario("is-failed * exit:0,exit:1\nrestart * exit:0\nis-active * exit:0\n");
    const std::string dir = qtest::scratchDir("hostile-stall");
    const std::string logDir = dir + "/var-log";
    std::filesystem::create_directories(logDir);
    std::optional<qtest::StalledPipe> fifo;
    if (c.logFifo) {
        fifo.emplace(0, logDir + "/quorvane.log");
    } else {
        qtest::writeFile(logDir + "/quorvane.log", "");
    }
    const qtest::StalledPipe out;
    Daemon daemon(standIn, dir, logDir, [&] { ::dup2(out.writer(), STDOUT_FILENO); });
    ASSERT_TRUE(daemon.waitSubscribed());
    // The first pass, a period after the start, and its lines' waits.
    ASSERT_TRUE(daemon.waitLines(&qtest::Process::err, c.onError.size(), 150s))
        << daemon.process().err();
    ASSERT_TRUE(daemon.process().running());
    EXPECT_EQ(qtest::eventMessages(daemon.process().err()), c.onError);
    if (!c.logFifo) {
        EXPECT_EQ(qtest::eventMessages(daemon.log()), c.inLog);
    }
    const auto calls = qtest::callNames(standIn.calls());
    const std::vector<std::string> pass(calls.begin() + qtest::kCallsPerResolution, calls.end());
    const std::vector<std::string> onePass{"is-failed nginx",      "restart nginx",
                                           "is-active nginx",      "is-failed redis-server",
                                           "restart redis-server", "is-active redis-server"};
    ASSERT_GE(pass.size(), onePass.size());
    EXPECT_EQ(std::vector<std::string>(pass.begin(), pass.begin() + 6), onePass);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledOutputs, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Started by hand

// An interval timer left running by whoever started the daemon (it survives exec) would end
// it with SIGALRM at its first expiry: it is disarmed at start, and the daemon reloads on. The
// timer shows that only when it fires after the start: a daemon that a loaded machine started
// too slowly for the first expiry (ended by it before it took SIGHUP) is tried again with a
// later one.
TEST(StartedByHand, AnInheritedIntervalTimerIsDisarmed) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("hand-timer");
    standIn.listing(kTwoUnits);
    const std::string dir = qtest::scratchDir("hand-timer");
    const std::string logDir = dir + "/var-log";
    std::filesystem::create_directories(logDir);
    for (const std::chrono::seconds first : {1s, 5s, 30s}) {
        qtest::writeFile(logDir + "/quorvane.log", "");
        const auto started = std::chrono::steady_clock::now();
        Daemon daemon(standIn, dir, logDir, [first] {
            itimerval timer{};
            timer.it_value.tv_sec = first.count();
            timer.it_interval.tv_sec = 1;
            if (::setitimer(ITIMER_REAL, &timer, nullptr) != 0) ::_exit(125);
        });
        ASSERT_TRUE(qtest::Process::waitUntil(
            [&] { return daemon.ready() || !daemon.process().running(); }, 90s));
        if (!daemon.process().running()) {
            const int status = daemon.process().wait();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
                << "ended before it took SIGHUP, wait status " << status << "\n"
                << daemon.process().err();
            continue;
        }
        std::this_thread::sleep_until(started + first + 2500ms);  // past two expirations
        ASSERT_TRUE(daemon.process().running()) << "ended by the inherited timer";
        ASSERT_TRUE(daemon.reload(1));
        EXPECT_EQ(qtest::eventMessages(daemon.process().out()),
                  std::vector<std::string>{kWatchingTwo});
        EXPECT_EQ(qtest::procStatusField(daemon.pid(), "State").substr(0, 1), "S");
        return;
    }
    FAIL() << "the daemon was never started before the timer's first expiry, even 30 s after";
}

// Started in the background of a terminal set to `tostop` (a shell's `quorvane --daemon &`
// after `stty tostop`): its event lines reach the terminal and do not stop it. A session of
// its own holds the terminal in the foreground and copies what the terminal shows to a file.
TEST(StartedByHand, ATerminalsTostopDoesNotStopIt) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("hand-tostop");
    standIn.listing(kTwoUnits);
    const std::string dir = qtest::scratchDir("hand-tostop");
    const std::string logDir = dir + "/var-log";
    std::filesystem::create_directories(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "");
    const std::string shown = dir + "/terminal";
    const std::string daemonPidFile = dir + "/daemon.pid";
    const std::string binary = qtest::quorvaneBinary();
    const qtest::NotifyListener listener;
    const auto env = toldEnv(standIn, listener);
    std::fflush(nullptr);
    const pid_t session = ::fork();
    if (session == 0) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(120);
        const std::string slaveName = ::ptsname(master);
        if (::setsid() < 0 || !qtest::enterLogNamespace(logDir)) ::_exit(121);
        const int slave = ::open(slaveName.c_str(), O_RDWR);  // the controlling terminal
        termios modes{};
        if (slave < 0 || ::tcgetattr(slave, &modes) != 0) ::_exit(122);
        modes.c_lflag |= TOSTOP;
        if (::tcsetattr(slave, TCSANOW, &modes) != 0) ::_exit(123);
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            ::setpgid(0, 0);  // a background job of this session
            ::dup2(slave, STDOUT_FILENO);
            ::close(slave);
            ::close(master);
            for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
            ::execl(binary.c_str(), binary.c_str(), "--daemon", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        qtest::writeFile(daemonPidFile, std::to_string(daemon));
        const int copy = ::open(shown.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(0);
            if (::write(copy, buffer, static_cast<std::size_t>(n)) != n) ::_exit(124);
        }
    }
    ASSERT_TRUE(listener.waitReady());
    pid_t daemon = -1;
    ASSERT_TRUE(qtest::Process::waitUntil(
        [&] { return (daemon = std::atoi(qtest::readFile(daemonPidFile).c_str())) > 0; }, 20s));
    const auto shows = [&](std::size_t lines) {
        return qtest::Process::waitUntil(
            [&] { return qtest::countMessages(qtest::readFile(shown), kWatchingTwo) >= lines; },
            20s);
    };
    ::kill(daemon, SIGHUP);
    const bool first = shows(1);
    const std::string state = qtest::procStatusField(daemon, "State");
    ::kill(daemon, SIGHUP);
    const bool second = shows(2);
    ::kill(daemon, SIGKILL);
    ::kill(session, SIGKILL);
    ::waitpid(session, nullptr, 0);
    EXPECT_TRUE(first) << "the reload line never reached the terminal; the daemon is " << state;
    EXPECT_TRUE(second);
    EXPECT_NE(state.substr(0, 1), "T") << "stopped by its terminal";
    EXPECT_EQ(qtest::countMessages(qtest::readFile(logDir + "/quorvane.log"), kWatchingTwo), 2U);
}

}  // namespace
