// The event log: timestamps, and event lines at the real log path /var/log/quorvane.log inside
// a private mount namespace where a scratch directory stands in for /var/log.

#include "log.hpp"
#include "harness.hpp"
#include "loop_support.hpp"
#include "stalled_pipe.hpp"
#include "sys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string kLog = "/var/log/quorvane.log";

bool isTimestamp(const std::string& text) {
    static const std::regex form(
        R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:[0-5]\dZ)");
    return std::regex_match(text, form);
}

std::string utcText(time_t seconds) {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// Whether `text` is exactly one event line for `message`.
::testing::AssertionResult isEventLine(const std::string& text, const std::string& message) {
    if (text.size() != 20 + 1 + message.size() + 1 || !isTimestamp(text.substr(0, 20)) ||
        text.substr(20) != " " + message + "\n") {
        return ::testing::AssertionFailure()
               << "not an event line for '" << message << "': '" << text << "'";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------
// Timestamps

// Sets TZ for the life of the object.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;
    ~ZoneGuard() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

class Timestamp : public ::testing::TestWithParam<const char*> {};

// Taken 0.7 s into a second, so a timestamp that rounded instead of dropping the fraction
// would name the next second.
TEST_P(Timestamp, IsUtcWithFractionsDropped) {
    const ZoneGuard zone(GetParam());
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec at{now.tv_sec + 1, 700'000'000L};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    timespec before{};
    timespec after{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    const std::string stamp = quorvane::timestamp();
    ::clock_gettime(CLOCK_REALTIME, &after);

    ASSERT_EQ(stamp.size(), 20u);
    EXPECT_TRUE(isTimestamp(stamp)) << stamp;
    EXPECT_EQ(stamp.back(), 'Z');
    EXPECT_GE(stamp, utcText(before.tv_sec));
    EXPECT_LE(stamp, utcText(after.tv_sec));
}

// Zones far from UTC on either side, one with a 45-minute offset, and the default.
INSTANTIATE_TEST_SUITE_P(Zones, Timestamp,
                         ::testing::Values("Asia/Kathmandu", "Pacific/Kiritimati",
                                           "America/St_Johns", "Pacific/Pago_Pago", "UTC"));

TEST(Timestamp, ZoneReallyDiffersFromUtcInTheseTests) {
    // Guards the test above: with the zone data present, local time in Kathmandu is not UTC.
    const ZoneGuard zone("Asia/Kathmandu");
    const time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    EXPECT_EQ(local.tm_gmtoff, 5 * 3600 + 45 * 60);
}

struct MomentCase {
    long long seconds;  // since the epoch; held wider than a 32-bit time_t on purpose
    const char* text;
};

// The formatting, given a time: the end of 32-bit time and the seconds after it, a leap day,
// the last second of a century, and the epoch.
TEST(TimestampOf, NamesTheMomentItIsGiven) {
    for (const auto& c :
         {MomentCase{0, "1970-01-01T00:00:00Z"}, MomentCase{951'782'400, "2000-02-29T00:00:00Z"},
          MomentCase{2'147'483'647, "2038-01-19T03:14:07Z"},
          MomentCase{2'147'483'648, "2038-01-19T03:14:08Z"},
          MomentCase{4'102'444'799, "2099-12-31T23:59:59Z"},
          MomentCase{253'402'300'799, "9999-12-31T23:59:59Z"}}) {
        EXPECT_EQ(quorvane::timestampOf(static_cast<std::time_t>(c.seconds)), c.text)
            << c.seconds << " s";
    }
}

TEST(EventLine, IsTimestampSpaceMessageNewline) {
    EXPECT_TRUE(isEventLine(quorvane::eventLine("nginx was down; restarted successfully"),
                            "nginx was down; restarted successfully"));
    EXPECT_TRUE(isEventLine(quorvane::eventLine(""), ""));
    EXPECT_TRUE(isEventLine(quorvane::eventLine("a\nb"), "a\nb"));
    EXPECT_TRUE(isEventLine(quorvane::eventLine(std::string("nul\0inside", 10)),
                            std::string("nul\0inside", 10)));
}

// ---------------------------------------------------------------------------------------
// The real log path, in a private mount namespace

std::string openDescriptors() {
    return ::testing::PrintToString(qtest::openDescriptors(::getpid()));
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
    std::string fdsBefore;
    std::string fdsAfter;
};

struct NamespaceRun {
    std::function<bool()> setup{};    // in the namespace, before anything else (mounts)
    uid_t uid = 0;                    // switch to this user after the setup (0: stay root)
    bool stdoutFull = false;          // standard output on /dev/full
    bool sameFile = false;            // standard error on the same open file as standard output
    std::function<void()> streams{};  // after standard output and error are set: changes them
    std::function<void()> body{};     // the events
};

// Runs `run.body` in a forked child with `logDir` as /var/log; stdout and stderr go to files
// in `dir`. Reports the descriptors open before and after the body.
Outcome runInNamespace(const std::string& dir, const std::string& logDir, const NamespaceRun& run) {
    const std::string outPath = dir + "/stdout";
    const std::string errPath = dir + "/stderr";
    const std::string fdsPath = dir + "/fds";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!qtest::enterLogNamespace(logDir)) ::_exit(100);
        if (run.setup && !run.setup()) ::_exit(101);
        const int out =
            run.stdoutFull ? ::open("/dev/full", O_WRONLY)
                           : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        const int fds = ::open(fdsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || fds < 0) ::_exit(102);
        ::dup2(out, 1);
        ::dup2(run.sameFile ? out : err, 2);
        ::close(out);
        ::close(err);
        if (run.streams) run.streams();
        if (run.uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(run.uid) != 0 || ::setuid(run.uid) != 0))
            ::_exit(103);
        const std::string before = openDescriptors();
        run.body();
        const std::string after = openDescriptors();
        const std::string report = before + "\n" + after + "\n";
        if (::write(fds, report.data(), report.size()) != static_cast<ssize_t>(report.size()))
            ::_exit(104);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string before;
    std::string after;
    std::istringstream lines(qtest::readFile(fdsPath));
    std::getline(lines, before);
    std::getline(lines, after);
    return {status, qtest::readFile(outPath), qtest::readFile(errPath), before, after};
}

void twoEvents() {
    quorvane::logBoth("first");
    quorvane::logBoth("second");
}

// What the log file should look like afterwards.
enum class After { appended, unchanged, absent, directory };

struct LogCase {
    const char* name;
    std::function<void(const std::string& logDir)> host;  // prepares the directory beforehand
    std::function<bool()> setup;                          // in the namespace
    uid_t uid;
    std::string diagnostic;  // per event on stderr; empty when the file takes the events
    After after;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

const std::string kEarlier = "2024-01-01T00:00:00Z earlier event\npartial line without newline";

void existingFile(const std::string& logDir) {
    qtest::writeFile(logDir + "/quorvane.log", kEarlier);
}

const LogCase kLogCases[] = {
    {"existing file", existingFile, nullptr, 0, "", After::appended},
    {"missing file", [](const std::string&) {}, nullptr, 0,
     "cannot append to log: open /var/log/quorvane.log: no such file or directory", After::absent},
    {"directory in its place",
     [](const std::string& d) { fs::create_directory(d + "/quorvane.log"); }, nullptr, 0,
     "cannot append to log: open /var/log/quorvane.log: is a directory", After::directory},
    {"disk full", existingFile,
     [] { return ::mount("/dev/full", kLog.c_str(), nullptr, MS_BIND, nullptr) == 0; }, 0,
     "failed to write to log: write /var/log/quorvane.log: no space left on device",
     After::unchanged},
    {"read-only file system", existingFile,
     [] {
         return ::mount(nullptr, "/var/log", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                0;
     },
     0, "cannot append to log: open /var/log/quorvane.log: read-only file system",
     After::unchanged},
    {"no write permission", existingFile, nullptr, 65534,
     "cannot append to log: open /var/log/quorvane.log: permission denied", After::unchanged},
    {"directory not searchable",
     [](const std::string& d) {
         existingFile(d);
         ::chmod(d.c_str(), 0700);
     },
     nullptr, 65534, "cannot append to log: open /var/log/quorvane.log: permission denied",
     After::unchanged},
};

class LogFile : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogFile, TwoEvents) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    const std::string dir = qtest::scratchDir("log");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    c.host(logDir);
    // The unprivileged user must be able to write its stdout and stderr.
    if (c.uid != 0) ::chmod(dir.c_str(), 0777);

    const Outcome run =
        runInNamespace(dir, logDir, {.setup = c.setup, .uid = c.uid, .body = twoEvents});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "child status " << run.status;

    // The standard-output line is written whatever becomes of the file.
    EXPECT_EQ(qtest::eventMessages(run.out), (std::vector<std::string>{"first", "second"}));
    if (c.diagnostic.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        // One diagnostic per event, each an event-style line with its own timestamp.
        EXPECT_EQ(qtest::eventMessages(run.err),
                  (std::vector<std::string>{c.diagnostic, c.diagnostic}));
    }
    // No descriptor outlives an event.
    EXPECT_EQ(run.fdsAfter, run.fdsBefore);

    const std::string log = logDir + "/quorvane.log";
    switch (c.after) {
    case After::appended: {
        const std::string content = qtest::readFile(log);
        ASSERT_TRUE(content.starts_with(kEarlier)) << content;
        const std::string added = content.substr(kEarlier.size());
        ASSERT_EQ(added.size(), 2 * (20 + 1 + 6 + 1) - 1) << added;  // "first" and "second"
        EXPECT_TRUE(isEventLine(added.substr(0, 27), "first"));
        EXPECT_TRUE(isEventLine(added.substr(27), "second"));
        break;
    }
    case After::unchanged:
        EXPECT_EQ(qtest::readFile(log), kEarlier);
        break;
    case After::absent:
        EXPECT_FALSE(qtest::exists(log)) << "the log file was created";
        EXPECT_TRUE(fs::is_empty(logDir));
        break;
    case After::directory:
        EXPECT_TRUE(fs::is_directory(log));
        EXPECT_TRUE(fs::is_empty(log));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFile, ::testing::ValuesIn(kLogCases));

// Standard output and error on one file: each event's line comes before its diagnostic.
TEST(LogFileAtRealPath, StdoutLineBeforeDiagnostic) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string dir = qtest::scratchDir("log-order");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    const Outcome run = runInNamespace(dir, logDir, {.sameFile = true, .body = twoEvents});
    ASSERT_EQ(run.status, 0);
    const std::string missing =
        "cannot append to log: open /var/log/quorvane.log: no such file or directory";
    EXPECT_EQ(qtest::eventMessages(run.out),
              (std::vector<std::string>{"first", missing, "second", missing}));
}

// A log file past 2 GiB (sparse: a hole, then its last lines) takes the event at its end, as
// any other: on a 32-bit system it is opened with large-file offsets.
TEST(LogFileAtRealPath, AFilePast2GiBTakesItsLine) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string dir = qtest::scratchDir("log-large");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    const std::string log = logDir + "/quorvane.log";
    const off64_t end = (off64_t{1} << 31) + 4096;
    {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_LARGEFILE | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string last = "2024-01-01T00:00:00Z earlier event\n";
        ASSERT_EQ(::pwrite64(fd, last.data(), last.size(), end - static_cast<off64_t>(last.size())),
                  static_cast<ssize_t>(last.size()));
        ::close(fd);
    }
    const Outcome run = runInNamespace(dir, logDir, {.body = [] { quorvane::logBoth("first"); }});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const int fd = ::open(log.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat64 info{};
    ASSERT_EQ(::fstat64(fd, &info), 0);
    std::string added(64, '\0');
    const ssize_t n = ::pread64(fd, added.data(), added.size(), end);
    ::close(fd);
    ASSERT_GE(n, 0);
    added.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(info.st_size, end + static_cast<off64_t>(added.size()));
    EXPECT_TRUE(isEventLine(added, "first"));
}

// A standard output that cannot be written does not keep the event from the file.
TEST(LogFileAtRealPath, FailingStdoutStillAppends) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string dir = qtest::scratchDir("log-stdout-full");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "");
    const Outcome run = runInNamespace(dir, logDir, {.stdoutFull = true, .body = twoEvents});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(qtest::eventMessages(qtest::readFile(logDir + "/quorvane.log")),
              (std::vector<std::string>{"first", "second"}));
}

// Moved away, re-created, removed, re-created again: each event goes to whatever file is at
// the path at that moment.
TEST(LogFileAtRealPath, FollowsTheFileAtThePath) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string dir = qtest::scratchDir("log-moved");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "old\n");
    const Outcome run =
        runInNamespace(dir, logDir, {.body = [] {
                           const auto create = [] {
                               ::close(::open(kLog.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                           };
                           quorvane::logBoth("one");
                           ::rename(kLog.c_str(), "/var/log/quorvane.log.1");
                           create();
                           quorvane::logBoth("two");
                           ::unlink(kLog.c_str());
                           quorvane::logBoth("three");
                           create();
                           quorvane::logBoth("four");
                       }});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(qtest::eventMessages(run.out),
              (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(qtest::eventMessages(run.err),
              (std::vector<std::string>{
                  "cannot append to log: open /var/log/quorvane.log: no such file or directory"}));
    const std::string moved = qtest::readFile(logDir + "/quorvane.log.1");
    ASSERT_TRUE(moved.starts_with("old\n"));
    EXPECT_TRUE(isEventLine(moved.substr(4), "one"));
    EXPECT_TRUE(isEventLine(qtest::readFile(logDir + "/quorvane.log"), "four"));
    EXPECT_EQ(run.fdsAfter, run.fdsBefore);
}

// Messages are written as given: no escaping, no trimming, no formatting.
struct MessageCase {
    const char* name;
    std::string message;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class LogMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(LogMessage, WrittenUnchangedToBoth) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string message = GetParam().message;
    const std::string dir = qtest::scratchDir("log-message");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "");
    const Outcome run =
        runInNamespace(dir, logDir, {.body = [message] { quorvane::logBoth(message); }});
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(isEventLine(run.out, message));
    EXPECT_TRUE(isEventLine(qtest::readFile(logDir + "/quorvane.log"), message));
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LogMessage,
    ::testing::Values(MessageCase{"empty", ""}, MessageCase{"embedded newline", "two\nlines"},
                      MessageCase{"only a newline", "\n"},
                      MessageCase{"white space", "  spaced\tout  "},
                      MessageCase{"format directives", "100% %s %n %v"},
                      MessageCase{"non-ASCII and invalid UTF-8",
                                  "caf\xC3\xA9 \xE2\x80\x94 \xFF raw"},
                      MessageCase{"200 kB in one line", std::string(200000, 'x')}));

// ---------------------------------------------------------------------------------------
// Outputs whose reader stopped reading: standard output (a stalled journal, a full pipe) and a
// FIFO at the log path. Each line waits for room at most its bound, then is given up there and
// said on standard error; the event still reaches the other places, and the caller goes on.

struct StallCase {
    const char* name;
    bool stdoutStalled;
    bool stderrStalled;
    bool logStalled;                   // a FIFO at the log path
    std::size_t stdoutRoom;            // bytes of room left on standard output
    std::string firstMessage;          // the second event is "second"
    std::vector<std::string> inLog;    // the log file's events afterwards
    std::vector<std::string> onError;  // the diagnostics
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kStallWait = std::chrono::milliseconds(300);
const std::string kStdoutStalled = "failed to write to standard output: timed out after 300 ms";
const std::string kLogStalled =
    "failed to write to log: write /var/log/quorvane.log: timed out after 300 ms";
const std::string kLongLine(20000, 'x');

const StallCase kStallCases[] = {
    {"StandardOutput",
     true,
     false,
     false,
     0,
     "first",
     {"first", "second"},
     {kStdoutStalled, kStdoutStalled}},
    // Room for a page only: the long line blocks in its write, which is interrupted at the
    // bound; the next finds no room at all.
    {"StandardOutputWithRoomForLessThanTheLine",
     true,
     false,
     false,
     4096,
     kLongLine,
     {kLongLine, "second"},
     {kStdoutStalled, kStdoutStalled}},
    {"FifoAtTheLogPath", false, false, true, 0, "first", {}, {kLogStalled, kLogStalled}},
    // Nothing can be said then, and nothing waits longer for it.
    {"StandardOutputAndError", true, true, false, 0, "first", {"first", "second"}, {}},
};

class StalledOutput : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledOutput, EachLineWaitsItsBoundAndTheCallerGoesOn) {
    QTEST_REQUIRE_NAMESPACES();
    const auto& c = GetParam();
    const std::string dir = qtest::scratchDir("log-stalled");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    std::optional<qtest::StalledPipe> log;
    if (c.logStalled) {
        log.emplace(0, logDir + "/quorvane.log");
    } else {
        qtest::writeFile(logDir + "/quorvane.log", "");
    }
    const qtest::StalledPipe out(c.stdoutRoom);
    const qtest::StalledPipe err;
    const auto begun = std::chrono::steady_clock::now();
    const Outcome run =
        runInNamespace(dir, logDir,
                       {.streams =
                            [&] {
                                if (c.stdoutStalled) ::dup2(out.writer(), STDOUT_FILENO);
                                if (c.stderrStalled) ::dup2(err.writer(), STDERR_FILENO);
                            },
                        .body =
                            [&] {
                                quorvane::logBothAt(kLog, c.firstMessage, kStallWait);
                                quorvane::logBothAt(kLog, "second", kStallWait);
                            }});
    ASSERT_EQ(run.status, 0);
    const int stalls =
        (c.stdoutStalled ? 2 : 0) + (c.stderrStalled ? 2 : 0) + (c.logStalled ? 2 : 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, stalls * kStallWait);
    if (!c.stdoutStalled) {
        EXPECT_EQ(qtest::eventMessages(run.out),
                  (std::vector<std::string>{c.firstMessage, "second"}));
    }
    if (!c.stderrStalled) {
        EXPECT_EQ(qtest::eventMessages(run.err), c.onError);
    }
    if (!c.logStalled) {
        EXPECT_EQ(qtest::eventMessages(qtest::readFile(logDir + "/quorvane.log")), c.inLog);
    }
    EXPECT_EQ(run.fdsAfter, run.fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledOutput, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Seconds since the epoch of an event line's timestamp.
std::time_t secondsOf(const std::string& line) {
    std::tm utc{};
    std::istringstream in(line.substr(0, 20));
    in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%SZ");
    return ::timegm(&utc);
}

// One event has one time, taken when it is logged: a standard output that keeps the line
// waiting for its whole bound does not make the file's line later.
TEST(LogBoth, OneTimeForBothOutputs) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string dir = qtest::scratchDir("log-one-time");
    const std::string logDir = dir + "/log";
    fs::create_directory(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "");
    const qtest::StalledPipe out;
    const auto wait = std::chrono::milliseconds(2500);
    const Outcome run = runInNamespace(
        dir, logDir,
        {.streams = [&] { ::dup2(out.writer(), STDOUT_FILENO); },
         .body =
             [&] { quorvane::logBothAt(kLog, "nginx was down; restarted successfully", wait); }});
    ASSERT_EQ(run.status, 0);
    const std::string line = qtest::readFile(logDir + "/quorvane.log");
    ASSERT_EQ(qtest::eventMessages(line),
              std::vector<std::string>{"nginx was down; restarted successfully"});
    ASSERT_EQ(
        qtest::eventMessages(run.err),
        std::vector<std::string>{"failed to write to standard output: timed out after 2500 ms"});
    // The diagnostic is timed after the wait; the file's line before it.
    EXPECT_GE(secondsOf(run.err) - secondsOf(line), 2) << line << run.err;
}

// A write that waits for room leaves an interval timer that ran before it running on, less
// the time the write took, with SIGALRM's action as it was.
TEST(WriteAllWithin, ATimerThatRanBeforeRunsOn) {
    const qtest::StalledPipe out;
    struct sigaction ignored{};
    ignored.sa_handler = SIG_IGN;
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGALRM, &ignored, &before), 0);
    itimerval timer{};
    timer.it_value.tv_sec = 10;
    timer.it_interval.tv_sec = 7;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
    errno = 0;
    EXPECT_FALSE(quorvane::writeAllWithin(out.writer(), "line\n", std::chrono::seconds(1)));
    EXPECT_EQ(errno, ETIMEDOUT);
    itimerval after{};
    ASSERT_EQ(::getitimer(ITIMER_REAL, &after), 0);
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    struct sigaction now{};
    ::sigaction(SIGALRM, &before, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    const long long left = (after.it_value.tv_sec * 1'000'000LL) + after.it_value.tv_usec;
    EXPECT_LE(left, 9'000'000) << "the second the write waited was not taken off";
    EXPECT_GT(left, 0);
    EXPECT_EQ(after.it_interval.tv_sec, 7);
}

}  // namespace
