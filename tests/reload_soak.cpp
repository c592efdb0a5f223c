// Reloads of the shipped daemon with a fast stand-in systemctl, each waited for, with the real
// log path in a private mount namespace, 10,000 or as many as two minutes take (a busy
// machine makes fewer; how many is said): afterwards the daemon holds the same descriptors,
// has no child left and uses about the memory it used after the first reloads.

#include "harness.hpp"
#include "loop_support.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long kReloads = 10'000;
// The baseline is taken after this many reloads. Keep it at or below kFewest: past kFewest the
// loop may stop on time, and a baseline not yet reached would leave fdsBefore empty and rssBefore
// 0.
constexpr long kWarmUp = 100;
constexpr long kFewest = 300;
constexpr auto kSoakTime = std::chrono::minutes(2);
constexpr long kRssSlackKb = 1024;
const std::string kReloaded = "catalogue reloaded; watching 3 services";

// Reads whole lines from a pipe, waiting at most `limit` for each.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        for (;;) {
            // A single read can bring several lines or part of one, so the buffer is searched
            // before polling. With "a\nb" buffered this returns "a" and keeps "b" as the start of
            // the next line.
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // A read of 0 means that no writer holds the pipe open any more; text without a
            // newline stays in the buffer.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    // Borrowed, not owned: the test that opened it closes it.
    int fd_;
    std::string buffer_;
};

TEST(ReloadSoak, ReloadsLeaveDescriptorsChildrenAndMemoryWhereTheyWere) {
    QTEST_REQUIRE_NAMESPACES();
    const std::string dir = qtest::scratchDir("reload-soak");
    const std::string logDir = dir + "/log";
    std::filesystem::create_directories(logDir);
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_symlink(QTEST_FAST_SYSTEMCTL, dir + "/bin/systemctl");
    qtest::writeFile(logDir + "/quorvane.log", "");
    const std::string fifo = dir + "/stdout.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader must be opened before the daemon starts. O_NONBLOCK lets this open return with no
    // writer yet, and the child's write-only open of the FIFO then finds a reader instead of
    // blocking. O_CLOEXEC keeps the read end out of the daemon.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    LineReader lines(reader);

    const auto inherited = qtest::inheritedDescriptors();
    qtest::Process daemon(dir, {.argv = {qtest::quorvaneBinary(), "--daemon"},
                                .env = {{"PATH", dir + "/bin:/usr/bin:/bin"}},
                                .logDir = logDir,
                                .stdoutPath = fifo});
    // The default action of SIGHUP ends a process, so the first one must not arrive before the
    // daemon handles it; its open timerfd is taken as the sign that it is up.
    ASSERT_TRUE(qtest::Process::waitUntil(
        [&] { return qtest::holdsDescriptor(daemon.pid(), "anon_inode:[timerfd]"); },
        std::chrono::seconds(10)));

    std::map<int, std::string> fdsBefore;
    long rssBefore = 0;
    const auto until = std::chrono::steady_clock::now() + kSoakTime;
    long reloads = 0;
    // The first 300 reloads run however long they take; from then on the clock is checked before
    // another one starts.
    for (long i = 1; i <= kReloads && (i <= kFewest || std::chrono::steady_clock::now() < until);
         ++i) {
        reloads = i;
        daemon.signal(SIGHUP);
        // Pending SIGHUPs merge into one, so the line for this reload must arrive before the next
        // signal is sent. Otherwise the number of lines could fall short of the number of signals.
        const auto line = lines.next(std::chrono::seconds(10));
        ASSERT_TRUE(line.has_value()) << "no line after reload " << i;
        ASSERT_EQ(qtest::eventMessages(*line + "\n"), std::vector<std::string>{kReloaded});
        if (i == kWarmUp) {
            // Sampling in the middle of a reload could catch a child or a short-lived descriptor,
            // so both samples are taken with the daemon idle.
            ASSERT_TRUE(qtest::Process::waitUntil(
                [&] { return qtest::idleInItsWait(daemon.pid()); }, std::chrono::seconds(60)));
            fdsBefore = qtest::openedDescriptors(daemon.pid(), inherited);
            rssBefore = qtest::residentKb(daemon.pid());
        }
    }
    ASSERT_TRUE(qtest::Process::waitUntil([&] { return qtest::idleInItsWait(daemon.pid()); },
                                          std::chrono::seconds(60)));
    const auto fdsAfter = qtest::openedDescriptors(daemon.pid(), inherited);
    EXPECT_EQ(qtest::inheritedGone(daemon.pid(), inherited), std::set<int>{});
    const long rssAfter = qtest::residentKb(daemon.pid());
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_EQ(qtest::childrenOf(daemon.pid()), std::vector<std::string>{});
    EXPECT_GT(rssBefore, 0);
    EXPECT_LE(rssAfter, rssBefore + kRssSlackKb)
        << "VmRSS " << rssBefore << " kB -> " << rssAfter << " kB";
    RecordProperty("VmRSSBeforeKb", std::to_string(rssBefore));
    RecordProperty("VmRSSAfterKb", std::to_string(rssAfter));
    std::printf("%ld reloads; VmRSS after %ld: %ld kB; after %ld: %ld kB; descriptors: %zu\n",
                reloads, kWarmUp, rssBefore, reloads, rssAfter, fdsAfter.size());
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.err(), "");
    const auto logged = qtest::eventMessages(qtest::readFile(logDir + "/quorvane.log"));
    // The two counts together show that the log holds one reload line per signal and no other
    // line.
    EXPECT_EQ(static_cast<long>(logged.size()), reloads);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), kReloaded), reloads);
    ::close(reader);
}

}  // namespace
