// The check and restart of one unit through systemctl, and the child processes that carry it:
// with the scripted stand-in first on PATH, which records what each child was handed.

#include "child.hpp"
#include "harness.hpp"
#include "log.hpp"
#include "systemd.hpp"
#include "watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kEarlier = "2024-01-01T00:00:00Z earlier event\n";
const std::string kNone = "0000000000000000";  // an empty signal set in /proc/PID/status

// ---------------------------------------------------------------------------------------
// A "daemon side": a forked process that runs checkOne (or another body) the way the watch
// loop would, with its stdout on a pipe this process reads.

struct DaemonSide {
    std::string unit = "nginx";
    bool realLog = false;     // the real path in a private mount namespace
    bool compiledIn = false;  // checkOne(unit): compiled-in pause and log path
    std::chrono::nanoseconds pause = 150ms;
    std::chrono::milliseconds restartLimit = quorvane::kRestartLimit;
    std::chrono::milliseconds queryLimit = quorvane::kQueryLimit;
    std::function<void()> prepare{};      // just before the body
    std::function<std::string()> body{};  // instead of checkOne; its result is reported
};

struct DaemonRun {
    int status = -1;
    std::string out;
    std::string err;
    std::string log;               // the log file afterwards
    std::string report;            // what the body returned
    long long firstOutputNs = -1;  // when standard output first had something to read
    std::vector<qtest::Call> calls;
};

DaemonRun runDaemonSide(const qtest::StandIn& standIn, const DaemonSide& side) {
    const std::string dir = standIn.dir();
    const std::string logDir = dir + "/log";
    fs::create_directories(logDir);
    qtest::writeFile(logDir + "/quorvane.log", kEarlier);
    const std::string errPath = dir + "/daemon.stderr";
    const std::string reportPath = dir + "/daemon.report";

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (err < 0) ::_exit(100);
        ::dup2(err, STDERR_FILENO);
        ::close(err);
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = 0;  // no core files unless a test asks for them
        ::setrlimit(RLIMIT_CORE, &core);
        if (side.realLog && !qtest::enterLogNamespace(logDir)) ::_exit(101);
        standIn.activate();
        if (side.prepare) side.prepare();
        std::string report;
        if (side.body) {
            report = side.body();
        } else if (side.compiledIn) {
            quorvane::checkOne(side.unit);
        } else {
            quorvane::WatchSettings settings;
            settings.pause = side.pause;
            settings.restartLimit = side.restartLimit;
            settings.queryLimit = side.queryLimit;
            if (!side.realLog) settings.logPath = logDir + "/quorvane.log";
            quorvane::checkOne(side.unit, settings);
        }
        const int out = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 ||
            ::write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
            ::_exit(102);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    DaemonRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (run.firstOutputNs < 0) run.firstOutputNs = qtest::monotonicNs();
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    ::waitpid(pid, &run.status, 0);
    run.err = qtest::readFile(errPath);
    run.log = qtest::readFile(logDir + "/quorvane.log");
    run.report = qtest::readFile(reportPath);
    run.calls = standIn.calls();
    return run;
}

std::vector<Args> argsOf(const std::vector<qtest::Call>& calls) {
    std::vector<Args> all;
    for (const auto& call : calls) all.push_back(call.args);
    return all;
}

const Args kIsFailed{"is-failed", "--quiet", "nginx"};
const Args kRestart{"restart", "nginx"};
const Args kIsActive{"is-active", "--quiet", "nginx"};

// ---------------------------------------------------------------------------------------
// The outcomes of a failed unit

struct Outcome {
    const char* name;
    std::string scenario;
    std::string message;  // the one event
    bool restarted;       // the restart command succeeded: pause and is-active follow
    std::chrono::milliseconds restartLimit = quorvane::kRestartLimit;
    std::chrono::milliseconds queryLimit = quorvane::kQueryLimit;
    std::vector<std::string> diagnostics{};  // what standard error says beside the event
    std::string said{};                      // what the stand-in's restart says on its stderr
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

std::string failedThen(const std::string& restartStep, const std::string& isActiveStep = "exit:0") {
    return "is-failed nginx exit:0\nrestart nginx " + restartStep + "\nis-active nginx " +
           isActiveStep + "\n";
}

const Outcome kOutcomes[] = {
    {"restarted", failedThen("exit:0"), "nginx was down; restarted successfully", true},
    {"still down", failedThen("exit:0", "exit:3"), "nginx still down after restart", true},
    {"is-active killed", failedThen("exit:0", "kill:9"), "nginx still down after restart", true},
    {"restart exit 1", failedThen("exit:1"), "nginx restart command failed: exit status 1", false},
    {"restart exit 5", failedThen("exit:5"), "nginx restart command failed: exit status 5", false},
    {"restart exit 255", failedThen("exit:255"), "nginx restart command failed: exit status 255",
     false},
    {"restart SIGKILL", failedThen("kill:9"), "nginx restart command failed: signal: killed",
     false},
    {"restart SIGTERM", failedThen("kill:15"), "nginx restart command failed: signal: terminated",
     false},
    {"restart SIGHUP", failedThen("kill:1"), "nginx restart command failed: signal: hangup", false},
    {"restart SIGSEGV, no core", failedThen("kill:11"),
     "nginx restart command failed: signal: segmentation fault", false},
    {"restart SIGABRT, no core", failedThen("kill:6"),
     "nginx restart command failed: signal: aborted", false},
    // A restart that does not return (a start the manager never gives up on) is ended at its
    // limit, and fails like any other; so is a question after it, which is then "no".
    {"restart never answers", failedThen("sleep:600000+exit:0"),
     "nginx restart command failed: no answer in 1 s", false, 1s},
    {"is-active never answers",
     failedThen("exit:0", "sleep:600000+exit:0"),
     "nginx still down after restart",
     true,
     quorvane::kRestartLimit,
     10s,
     {"nginx: is-active gave no answer in 10 s"}},
    // What the manager said of a failed restart follows its event on standard error, as one
    // line with its control characters shown; a restart that says nothing adds nothing.
    {"masked, with the manager's reason",
     failedThen("caterr:said+exit:1"),
     "nginx restart command failed: exit status 1",
     false,
     quorvane::kRestartLimit,
     quorvane::kQueryLimit,
     {"nginx restart: Failed to restart nginx.service: Unit nginx.service is masked."},
     "Failed to restart nginx.service: Unit nginx.service is masked.\n"},
    {"reason over two lines",
     failedThen("caterr:said+exit:1"),
     "nginx restart command failed: exit status 1",
     false,
     quorvane::kRestartLimit,
     quorvane::kQueryLimit,
     {"nginx restart: Job for nginx.service failed because the control process exited with "
      "error code. See \"systemctl status nginx.service\" for details."},
     "Job for nginx.service failed because the control process exited with error code.\r\n"
     "See \"systemctl status nginx.service\" for details.\n\n"},
    {"reason with escapes",
     failedThen("caterr:said+kill:9"),
     "nginx restart command failed: signal: killed",
     false,
     quorvane::kRestartLimit,
     quorvane::kQueryLimit,
     {"nginx restart: \\x1b[31mred\\x1b[0m\\x07 and\\x09tab"},
     "\x1b[31mred\x1b[0m\x07 and\ttab"},
    {"a long reason is cut",
     failedThen("caterr:said+exit:1"),
     "nginx restart command failed: exit status 1",
     false,
     quorvane::kRestartLimit,
     quorvane::kQueryLimit,
     {"nginx restart: " + std::string(quorvane::kSaidCap - 3, 'x') + "..."},
     std::string(70'000, 'x')},
    {"a successful restart's words are not said",
     failedThen("caterr:said+exit:0"),
     "nginx was down; restarted successfully",
     true,
     quorvane::kRestartLimit,
     quorvane::kQueryLimit,
     {},
     "Warning: nginx.service changed on disk.\n"},
};

class CheckOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(CheckOutcome, OneEventOnStdoutAndInTheLogFile) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    const qtest::StandIn standIn("check-outcome");
    standIn.scenario(c.scenario);
    qtest::writeFile(standIn.dir() + "/said", c.said);
    const auto pause = 200ms;
    const DaemonRun run = runDaemonSide(standIn, {.realLog = true,
                                                  .pause = pause,
                                                  .restartLimit = c.restartLimit,
                                                  .queryLimit = c.queryLimit});
    ASSERT_EQ(run.status, 0);

    EXPECT_EQ(qtest::eventMessages(run.out), (std::vector<std::string>{c.message}));
    ASSERT_TRUE(run.log.starts_with(kEarlier)) << run.log;
    EXPECT_EQ(qtest::eventMessages(run.log.substr(kEarlier.size())),
              (std::vector<std::string>{c.message}));
    EXPECT_EQ(qtest::eventMessages(run.err), c.diagnostics);

    // A call ended at its limit took at least that long (counted from the call before it: the
    // stand-in records its own call only once it runs), and its child is gone.
    for (const auto& [limit, call] : {std::pair{c.restartLimit, 1}, std::pair{c.queryLimit, 2}}) {
        if (limit >= quorvane::kQueryLimit || run.calls.size() <= static_cast<std::size_t>(call)) {
            continue;
        }
        const long long endedBy = call + 1 < static_cast<int>(run.calls.size())
                                      ? run.calls[call + 1].monotonicNs
                                      : run.firstOutputNs;
        EXPECT_GE(endedBy - run.calls[call - 1].monotonicNs,
                  std::chrono::nanoseconds(limit).count());
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(run.calls[call].pid)))
            << "the child that did not answer still runs";
    }
    if (c.restarted) {
        ASSERT_EQ(argsOf(run.calls), (std::vector<Args>{kIsFailed, kRestart, kIsActive}));
        // The pause lies between the restart and the question that follows it, and the event
        // comes after both.
        EXPECT_GE(run.calls[2].monotonicNs - run.calls[1].monotonicNs,
                  std::chrono::nanoseconds(pause).count());
        EXPECT_GE(run.firstOutputNs - run.calls[1].monotonicNs,
                  std::chrono::nanoseconds(pause).count());
    } else {
        // No pause and no verification after a failed restart command.
        EXPECT_EQ(argsOf(run.calls), (std::vector<Args>{kIsFailed, kRestart}));
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CheckOutcome, ::testing::ValuesIn(kOutcomes));

// With no descriptor left for the daemon (the soft limit at what it has open), a child
// cannot be followed through a descriptor of its own: it is looked at every 50 ms instead,
// and its limit still holds. The events reach standard output; the log file cannot be opened.
TEST(CheckOne, WithNoDescriptorLeftTheLimitStillHolds) {
    const qtest::StandIn standIn("check-no-fd");
    standIn.scenario(failedThen("sleep:600000+exit:0"));
    const DaemonRun run = runDaemonSide(
        standIn, {.pause = 1ms, .body = [] {
                      rlimit files{};
                      ::getrlimit(RLIMIT_NOFILE, &files);
                      const rlimit saved = files;
                      files.rlim_cur = 64;
                      ::setrlimit(RLIMIT_NOFILE, &files);
                      std::vector<int> filler;  // every number below the limit taken
                      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                          filler.push_back(fd);
                      }
                      const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                      quorvane::WatchSettings settings;
                      settings.restartLimit = 1s;
                      quorvane::checkOne("nginx", settings);
                      quorvane::checkOne("nginx", settings);
                      for (const int fd : filler) ::close(fd);
                      ::setrlimit(RLIMIT_NOFILE, &saved);
                      return probe < 0 ? std::string("full") : std::string("room");
                  }});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.report, "full") << "a descriptor was still free";
    EXPECT_EQ(qtest::eventMessages(run.out),
              (std::vector<std::string>(2, "nginx restart command failed: no answer in 1 s")));
    EXPECT_EQ(argsOf(run.calls), (std::vector<Args>{kIsFailed, kRestart, kIsFailed, kRestart}));
    for (const auto& call : run.calls) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(call.pid))) << "a child still runs";
    }
}

// With the compiled-in settings: the 3-second pause and the real log path.
TEST(CheckOne, CompiledInPauseIsThreeSeconds) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("check-3s");
    standIn.scenario(failedThen("exit:0"));
    const DaemonRun run = runDaemonSide(standIn, {.realLog = true, .compiledIn = true});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(argsOf(run.calls), (std::vector<Args>{kIsFailed, kRestart, kIsActive}));
    EXPECT_GE(run.calls[2].monotonicNs - run.calls[1].monotonicNs, 3'000'000'000LL);
    EXPECT_GE(run.firstOutputNs - run.calls[1].monotonicNs, 3'000'000'000LL);
    EXPECT_EQ(qtest::eventMessages(run.log.substr(kEarlier.size())),
              (std::vector<std::string>{"nginx was down; restarted successfully"}));
}

// Signals arriving all the time (a handler without SA_RESTART) cut neither the wait for a
// child nor the pause short.
TEST(CheckOne, InterruptedWaitsAndPauseRunToTheirEnd) {
    const qtest::StandIn standIn("check-eintr");
    standIn.scenario(
        "is-failed nginx sleep:100+exit:0\nrestart nginx sleep:100+exit:0\nis-active nginx "
        "exit:0\n");
    const auto pause = 300ms;
    const DaemonRun run = runDaemonSide(standIn, {.pause = pause, .prepare = [] {
                                                      struct sigaction action = {};
                                                      action.sa_handler = [](int) {};
                                                      sigemptyset(&action.sa_mask);
                                                      action.sa_flags = 0;
                                                      ::sigaction(SIGALRM, &action, nullptr);
                                                      const itimerval every{{0, 3000}, {0, 3000}};
                                                      ::setitimer(ITIMER_REAL, &every, nullptr);
                                                  }});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(qtest::eventMessages(run.out),
              (std::vector<std::string>{"nginx was down; restarted successfully"}));
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_GE(run.calls[2].monotonicNs - run.calls[1].monotonicNs,
              std::chrono::nanoseconds(pause + 100ms).count());
}

// A core-dumping signal says so. Only where cores land in the dumping process's working
// directory (here a scratch directory); a core handler of the host is left alone.
TEST(CheckOne, RestartDumpingCore) {
    const std::string pattern = qtest::readFile("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        GTEST_SKIP() << "core_pattern is " << pattern;
    }
    const qtest::StandIn standIn("check-core");
    standIn.scenario(failedThen("kill:11"));
    const std::string workDir = standIn.dir() + "/work";
    fs::create_directories(workDir);
    const DaemonRun run = runDaemonSide(standIn, {.prepare = [workDir] {
                                            rlimit core{};
                                            ::getrlimit(RLIMIT_CORE, &core);
                                            core.rlim_cur = core.rlim_max;
                                            ::setrlimit(RLIMIT_CORE, &core);
                                            if (::chdir(workDir.c_str()) != 0) ::_exit(110);
                                        }});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(qtest::eventMessages(run.out),
              (std::vector<std::string>{
                  "nginx restart command failed: signal: segmentation fault (core dumped)"}));
    fs::remove_all(workDir);
}

// ---------------------------------------------------------------------------------------
// Units that are not failed are left alone

struct NotFailed {
    const char* name;
    std::string scenario;
    std::chrono::milliseconds queryLimit = quorvane::kQueryLimit;
    std::vector<std::string> diagnostics{};  // on standard error
};

void PrintTo(const NotFailed& c, std::ostream* os) { *os << c.name; }

class LeftAlone : public ::testing::TestWithParam<NotFailed> {};

TEST_P(LeftAlone, OneChildNoOutput) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("check-alone");
    standIn.scenario(GetParam().scenario);
    const DaemonRun run =
        runDaemonSide(standIn, {.realLog = true, .queryLimit = GetParam().queryLimit});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(argsOf(run.calls), (std::vector<Args>{kIsFailed}));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(qtest::eventMessages(run.err), GetParam().diagnostics);
    EXPECT_EQ(run.log, kEarlier);
}

INSTANTIATE_TEST_SUITE_P(
    Units, LeftAlone,
    ::testing::Values(
        NotFailed{"healthy", "is-failed nginx exit:1\nis-active nginx exit:0\n"},
        NotFailed{"inactive, not failed", "is-failed nginx exit:1\nis-active nginx exit:3\n"},
        NotFailed{"is-failed exits 4", "is-failed nginx exit:4\nrestart nginx exit:0\n"},
        NotFailed{"is-failed killed", "is-failed nginx kill:9\nrestart nginx exit:0\n"},
        // A question with no answer within its limit is a failed question, "no", and said so.
        NotFailed{"is-failed never answers",
                  "is-failed nginx sleep:600000+exit:0\nrestart nginx exit:0\n",
                  1s,
                  {"nginx: is-failed gave no answer in 1 s"}}));

// ---------------------------------------------------------------------------------------
// The children start clean whatever state the daemon side is in

struct SideState {
    const char* name;
    std::function<void()> apply;
};

void PrintTo(const SideState& c, std::ostream* os) { *os << c.name; }

void inheritDescriptors() {
    // Descriptors as a careless parent would hand them over: without close-on-exec.
    const int file = ::open("/dev/zero", O_RDONLY);
    ::dup2(file, 9);
    ::dup2(file, 200);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(111);
}

void ignoreSignals() {
    // Not SIGCHLD: ignoring it makes the kernel reap children unasked, so no status is left
    // to wait for; the program's entry point puts it back to its default.
    for (const int signo : {SIGHUP, SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP,
                            SIGTTOU, SIGRTMIN, SIGRTMAX}) {
        ::signal(signo, SIG_IGN);
    }
}

void blockSignals() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
}

const SideState kSideStates[] = {
    {"as started", [] {}},
    {"inherited descriptors open", inheritDescriptors},
    {"SIGPIPE ignored", [] { ::signal(SIGPIPE, SIG_IGN); }},
    {"SIGHUP ignored", [] { ::signal(SIGHUP, SIG_IGN); }},
    {"SIGHUP blocked",
     [] {
         sigset_t hangup;
         sigemptyset(&hangup);
         sigaddset(&hangup, SIGHUP);
         ::sigprocmask(SIG_BLOCK, &hangup, nullptr);
     }},
    {"many signals ignored", ignoreSignals},
    {"every signal blocked", blockSignals},
    {"all of it",
     [] {
         inheritDescriptors();
         ignoreSignals();
         blockSignals();
     }},
};

class CleanChild : public ::testing::TestWithParam<SideState> {};

TEST_P(CleanChild, ExactArgvNullStreamsNoDescriptorsDefaultSignals) {
    const qtest::StandIn standIn("check-clean");
    standIn.scenario(failedThen("exit:0"));
    const DaemonRun run = runDaemonSide(standIn, {.pause = 1ms, .prepare = GetParam().apply});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(argsOf(run.calls), (std::vector<Args>{kIsFailed, kRestart, kIsActive}));
    for (const auto& call : run.calls) {
        SCOPED_TRACE(call.args[0]);
        EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(call.fd0, "/dev/null");
        EXPECT_EQ(call.fd1, "/dev/null");
        // What a restart says on standard error is read, for a failure's reason.
        if (call.args[0] == "restart") {
            EXPECT_TRUE(call.fd2.starts_with("pipe:")) << call.fd2;
        } else {
            EXPECT_EQ(call.fd2, "/dev/null");
        }
        EXPECT_EQ(call.sigBlocked, kNone);
        EXPECT_EQ(call.sigIgnored, kNone);
    }
}

INSTANTIATE_TEST_SUITE_P(States, CleanChild, ::testing::ValuesIn(kSideStates));

// A unit name is one argument, handed over as it is; no shell ever sees it.
TEST(CheckOne, ShellMetacharactersReachSystemctlUnchanged) {
    const std::string unit =
        R"(a;touch pwned $(id) |x "q" 'r' * `touch pwned2` && touch pwned3 > out)";
    const qtest::StandIn standIn("check-shell");
    standIn.scenario("is-failed * exit:0\nrestart * exit:0\nis-active * exit:0\n");
    const std::string workDir = standIn.dir() + "/work";
    fs::create_directories(workDir);
    const DaemonRun run = runDaemonSide(standIn, {.unit = unit, .pause = 1ms, .prepare = [workDir] {
                                                      if (::chdir(workDir.c_str()) != 0)
                                                          ::_exit(110);
                                                  }});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(argsOf(run.calls), (std::vector<Args>{{"is-failed", "--quiet", unit},
                                                    {"restart", unit},
                                                    {"is-active", "--quiet", unit}}));
    EXPECT_EQ(qtest::eventMessages(run.out),
              (std::vector<std::string>{unit + " was down; restarted successfully"}));
    EXPECT_TRUE(fs::is_empty(workDir)) << "something ran a shell";
}

// ---------------------------------------------------------------------------------------
// Finding systemctl

// Sets (or unsets) an environment variable for the life of the object.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        set(value);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() { set(saved_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> saved_;
};

// Changes the working directory for the life of the object.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    ~CwdGuard() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

const std::string kNotFound = R"(exec: "systemctl": executable file not found in $PATH)";
const std::string kRelative =
    R"(exec: "systemctl": cannot run executable found relative to current directory)";

void makeExecutable(const std::string& path, const std::string& content, fs::perms perms) {
    qtest::writeFile(path, content);
    fs::permissions(path, perms);
}

// A layout of directories for lookPathIn, with the working directory at `work`:
//   abs/systemctl       executable         empty/          nothing
//   noexec/systemctl    mode 0644          dirnamed/systemctl/  a directory
//   work/systemctl, work/bin/systemctl     executable; work/none/ nothing
struct Layout {
    std::string root;
    explicit Layout(const std::string& label) : root(qtest::scratchDir(label)) {
        for (const char* d :
             {"abs", "empty", "noexec", "dirnamed/systemctl", "work/bin", "work/none"}) {
            fs::create_directories(root + "/" + d);
        }
        const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
        const auto plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
        makeExecutable(root + "/abs/systemctl", "#!/bin/sh\n", exec);
        makeExecutable(root + "/noexec/systemctl", "#!/bin/sh\n", plain);
        makeExecutable(root + "/work/systemctl", "#!/bin/sh\n", exec);
        makeExecutable(root + "/work/bin/systemctl", "#!/bin/sh\n", exec);
    }
    // "@name" stands for the absolute directory root/name.
    std::string expand(std::string text) const {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
            const std::size_t end = text.find(':', at);
            const std::string name =
                text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            text.replace(at, 1 + name.size(), root + "/" + name);
        }
        return text;
    }
};

struct LookCase {
    const char* name;
    std::string path;      // with @dir placeholders
    std::string expected;  // "@dir/systemctl", or an error text
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class LookPathIn : public ::testing::TestWithParam<LookCase> {};

TEST_P(LookPathIn, FindsTheFirstAbsoluteExecutable) {
    const auto& c = GetParam();
    const Layout layout("lookpath");
    const CwdGuard cwd(layout.root + "/work");
    const auto found = quorvane::lookPathIn("systemctl", layout.expand(c.path));
    const std::string got = found ? *found : found.error().text;
    EXPECT_EQ(got, c.expected.starts_with('@') ? layout.expand(c.expected) : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LookPathIn,
    ::testing::Values(
        LookCase{"absolute directory", "@abs", "@abs/systemctl"},
        LookCase{"first of two wins", "@abs:@empty", "@abs/systemctl"},
        LookCase{"missing directory skipped", "/nonexistent-dir:@abs", "@abs/systemctl"},
        LookCase{"directory without it skipped", "@empty:@abs", "@abs/systemctl"},
        LookCase{"non-executable file skipped", "@noexec:@abs", "@abs/systemctl"},
        LookCase{"directory named systemctl skipped", "@dirnamed:@abs", "@abs/systemctl"},
        LookCase{"absolute before empty entry", "@abs:", "@abs/systemctl"},
        LookCase{"empty entry first", ":@abs", kRelative},
        LookCase{"empty entry in the middle", "@empty::@abs", kRelative},
        LookCase{"empty entry last", "@empty:", kRelative}, LookCase{"dot", ".:@abs", kRelative},
        LookCase{"relative name", "bin:@abs", kRelative},
        LookCase{"dot-slash relative name", "./bin:@abs", kRelative},
        LookCase{"relative entry without it skipped", "none:./none:@abs", "@abs/systemctl"},
        LookCase{"nothing anywhere", "@empty:@noexec:@dirnamed:/nonexistent-dir", kNotFound},
        LookCase{"only a non-executable file", "@noexec", kNotFound}));

// A systemctl whose inode number needs more than 32 bits (an overlay mounted with xino, as in
// containers; XFS with inode64; NFS) is found like any other: in a private mount namespace, in
// the lower layer of an overlay over two tmpfs.
TEST(LookPath, FindsAProgramWithALargeInodeNumber) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string dir = qtest::scratchDir("lookpath-xino");
    const std::string report = dir + "/report";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto say = [&](const std::string& text, int status) {
            qtest::writeFile(report, text);
            ::_exit(status);
        };
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say("no private mount namespace", 1);
        for (const char* d : {"/lower", "/upper", "/merged"}) fs::create_directory(dir + d);
        if (::mount("tmpfs", (dir + "/lower").c_str(), "tmpfs", 0, nullptr) != 0 ||
            ::mount("tmpfs", (dir + "/upper").c_str(), "tmpfs", 0, nullptr) != 0)
            say("no tmpfs", 1);
        fs::create_directory(dir + "/upper/data");
        fs::create_directory(dir + "/upper/work");
        makeExecutable(dir + "/lower/systemctl", "#!/bin/sh\n", fs::perms::owner_all);
        const std::string options = "lowerdir=" + dir + "/lower,upperdir=" + dir +
                                    "/upper/data,workdir=" + dir + "/upper/work,xino=on";
        const std::string merged = dir + "/merged";
        if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
            say("SKIP no overlay with xino here", 2);
        struct statx info{};
        if (::statx(AT_FDCWD, (merged + "/systemctl").c_str(), 0, STATX_INO, &info) != 0 ||
            info.stx_ino <= 0xffffffffULL)
            say("SKIP the overlay gives no inode number past 32 bits", 2);
        const auto found = quorvane::lookPathIn("systemctl", merged);
        say(found ? "found " + found->substr(dir.size()) : found.error().text, 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string said = qtest::readFile(report);
    if (said.starts_with("SKIP ")) GTEST_SKIP() << said.substr(5);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(said, "found /merged/systemctl");
}

// PATH itself: unset and empty find nothing, even with systemctl in the working directory.
TEST(LookPath, UnsetOrEmptyPathFindsNothing) {
    const Layout layout("lookpath-env");
    const CwdGuard cwd(layout.root + "/work");
    {
        const EnvGuard path("PATH", std::nullopt);
        const auto found = quorvane::lookPath("systemctl");
        EXPECT_EQ(found ? *found : found.error().text, kNotFound);
    }
    {
        const EnvGuard path("PATH", "");
        const auto found = quorvane::lookPath("systemctl");
        EXPECT_EQ(found ? *found : found.error().text, kNotFound);
    }
    {
        const EnvGuard path("PATH", layout.root + "/abs");
        const auto found = quorvane::lookPath("systemctl");
        EXPECT_EQ(found ? *found : found.error().text, layout.root + "/abs/systemctl");
    }
}

// What the three operations say when systemctl cannot be run, and that nothing was run or
// logged: reported by a daemon side as "isFailed isActive restart-text".
std::string probeOperations() {
    quorvane::WatchSettings settings;
    settings.pause = 1ms;
    settings.logPath = std::string(std::getenv("QSTANDIN_DIR")) + "/log/quorvane.log";
    quorvane::checkOne("nginx", settings);
    const auto restarted = quorvane::restart("nginx");
    return std::to_string(quorvane::isFailed("nginx")) + " " +
           std::to_string(quorvane::isActive("nginx")) + " " +
           (restarted ? std::string("ok") : restarted.error().text);
}

struct Unrunnable {
    const char* name;
    std::function<void(const qtest::StandIn&)> setup;  // on the daemon side, before the probe
    std::string restartText;
};

void PrintTo(const Unrunnable& c, std::ostream* os) { *os << c.name; }

// In the stand-in's directory (which holds bin/systemctl), with another copy of the stand-in
// right in it; PATH names only relative places that hold it, then an absolute one that does.
void fromStandInDir(const qtest::StandIn& standIn, const std::string& path) {
    if (::chdir(standIn.dir().c_str()) != 0) ::_exit(110);
    if (::symlink(qtest::standinBinary().c_str(), "systemctl") != 0) ::_exit(111);
    ::setenv("PATH", path.c_str(), 1);
}

class CannotRun : public ::testing::TestWithParam<Unrunnable> {};

TEST_P(CannotRun, NothingRunsNothingLogged) {
    const auto& c = GetParam();
    const qtest::StandIn standIn("check-cannot-run");
    // Every call would succeed, so any child that did run would leave a restart behind.
    standIn.scenario("is-failed * exit:0\nrestart * exit:0\nis-active * exit:0\n");
    const DaemonRun run = runDaemonSide(standIn, {.body = [&] {
                                            c.setup(standIn);
                                            return probeOperations();
                                        }});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "0 0 " + c.restartText);
    EXPECT_TRUE(run.calls.empty())
        << run.calls.size() << " children ran, first: " << run.calls.at(0).args.at(0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.log, kEarlier);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, CannotRun,
    ::testing::Values(
        Unrunnable{"not on PATH",
                   [](const qtest::StandIn& s) {
                       fs::create_directories(s.dir() + "/nothing");
                       ::setenv("PATH", (s.dir() + "/nothing:/nonexistent-dir").c_str(), 1);
                   },
                   kNotFound},
        Unrunnable{"empty PATH, systemctl in the working directory",
                   [](const qtest::StandIn& s) { fromStandInDir(s, ""); }, kNotFound},
        Unrunnable{"empty entry first",
                   [](const qtest::StandIn& s) { fromStandInDir(s, ":" + s.binDir()); }, kRelative},
        Unrunnable{"dot first",
                   [](const qtest::StandIn& s) { fromStandInDir(s, ".:" + s.binDir()); },
                   kRelative},
        Unrunnable{"relative name first",
                   [](const qtest::StandIn& s) { fromStandInDir(s, "bin:" + s.binDir()); },
                   kRelative}));

// An unset PATH finds nothing, where a library default search (/bin, /usr/bin) would find a
// systemctl. In a private mount namespace the stand-in's directory covers /usr/bin, so such
// a search would reach the stand-in, not the host's tool.
TEST(CannotRunUnsetPath, NoDefaultSearch) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("check-unset-path");
    standIn.scenario("is-failed * exit:0\nrestart * exit:0\nis-active * exit:0\n");
    const auto coverUsrBin = [&standIn] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(standIn.binDir().c_str(), "/usr/bin", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(112);
        }
    };
    const DaemonRun unset = runDaemonSide(standIn, {.body = [&] {
                                              coverUsrBin();
                                              ::unsetenv("PATH");
                                              return probeOperations();
                                          }});
    ASSERT_EQ(unset.status, 0) << unset.err;
    EXPECT_EQ(unset.report, "0 0 " + kNotFound);
    EXPECT_TRUE(unset.calls.empty());
    EXPECT_EQ(unset.out, "");

    // The same namespace with PATH=/usr/bin does reach the stand-in: the cover works.
    const DaemonRun control = runDaemonSide(standIn, {.body = [&] {
                                                coverUsrBin();
                                                ::setenv("PATH", "/usr/bin", 1);
                                                return probeOperations();
                                            }});
    ASSERT_EQ(control.status, 0) << control.err;
    EXPECT_EQ(control.report, "1 1 ok");
    EXPECT_FALSE(control.calls.empty());
}

// A relative PATH entry without systemctl is passed over for the absolute one that has it.
TEST(CheckOne, RelativeEntryWithoutSystemctlIsSkipped) {
    const qtest::StandIn standIn("check-relative-skip");
    standIn.scenario("is-failed * exit:1\n");
    fs::create_directories(standIn.dir() + "/work/none");
    const DaemonRun run =
        runDaemonSide(standIn, {.prepare = [&standIn] {
                          if (::chdir((standIn.dir() + "/work").c_str()) != 0) ::_exit(110);
                          ::setenv("PATH", (":.:none:" + standIn.binDir()).c_str(), 1);
                      }});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(argsOf(run.calls), (std::vector<Args>{kIsFailed}));
}

// A file that looks executable but is no program: the start failure names its path.
TEST(RunProgram, StartFailureNamesThePathAndReason) {
    const std::string dir = qtest::scratchDir("exec-format");
    const auto exec = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    for (const char* content : {"this is not a program\n", ""}) {
        SCOPED_TRACE(std::string("content '") + content + "'");
        makeExecutable(dir + "/systemctl", content, exec);
        const EnvGuard path("PATH", dir);
        const auto restarted = quorvane::restart("nginx");
        ASSERT_FALSE(restarted.has_value());
        EXPECT_EQ(restarted.error().text, "fork/exec " + dir + "/systemctl: exec format error");
        EXPECT_FALSE(quorvane::isFailed("nginx"));
    }
}

// ---------------------------------------------------------------------------------------
// Every child is waited for

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = qtest::readFile(entry.path() / "stat");
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

TEST(RunProgram, NoZombieAfterManyCalls) {
    const qtest::StandIn standIn("check-zombies");
    standIn.scenario(
        "is-failed ok exit:0\nis-failed bad exit:3\nis-failed dead kill:9\nrestart ok exit:0\n"
        "restart bad exit:5\nrestart dead kill:15\n");
    standIn.listing("nginx.service enabled\n");
    const EnvGuard path("PATH", standIn.binDir());
    const EnvGuard where("QSTANDIN_DIR", standIn.dir());
    ASSERT_TRUE(childrenOf(::getpid()).empty());
    int failed = 0;
    for (int i = 0; i < 30; ++i) {
        for (const char* unit : {"ok", "bad", "dead"}) {
            failed += quorvane::isFailed(unit) ? 1 : 0;
            failed += quorvane::restart(unit).has_value() ? 1 : 0;
        }
        (void)quorvane::listAllServiceUnits();
    }
    EXPECT_EQ(failed, 60);
    EXPECT_EQ(standIn.calls().size(), 30u * 7u);
    EXPECT_EQ(childrenOf(::getpid()), std::vector<pid_t>{});
}

}  // namespace

namespace {

// The shipped program started with SIGCHLD ignored (as some starters leave it) still gets
// the exit status of its children: its listing works, so a reload finds the installed unit.
TEST(Daemon, StartedWithSigchldIgnoredStillWaitsForChildren) {
    QTEST_REQUIRE_NAMESPACES();
    const qtest::StandIn standIn("daemon-sigchld");
    standIn.listing("nginx.service enabled enabled\n");
    const std::string logDir = standIn.dir() + "/log";
    fs::create_directories(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "");
    qtest::Process daemon(standIn.dir(), {.argv = {qtest::quorvaneBinary(), "--daemon"},
                                          .env = standIn.env(),
                                          .logDir = logDir,
                                          .inChild = [] {
                                              ::signal(SIGCHLD, SIG_IGN);
                                              // Until it listens, a SIGHUP must not end it.
                                              ::signal(SIGHUP, SIG_IGN);
                                          }});
    // Once it runs (its first listing), SIGHUP until the first reload is reported; those
    // sent before it listens are ignored.
    ASSERT_TRUE(qtest::Process::waitUntil([&] { return !standIn.calls().empty(); }, 20s));
    const bool reloaded = qtest::Process::waitUntil(
        [&] {
            daemon.signal(SIGHUP);
            std::this_thread::sleep_for(50ms);
            return !qtest::readFile(logDir + "/quorvane.log").empty();
        },
        20s);
    ASSERT_TRUE(reloaded) << "running: " << daemon.running() << ", wait status " << daemon.wait(0ms)
                          << ", stderr: " << daemon.err();
    EXPECT_EQ(qtest::eventMessages(qtest::readFile(logDir + "/quorvane.log")).at(0),
              "catalogue reloaded; watching 1 services");
    for (const auto& call : standIn.calls()) EXPECT_EQ(call.sigIgnored, kNone);
}

}  // namespace
