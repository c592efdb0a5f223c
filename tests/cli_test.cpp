/*
 * Runs the quorvane binary as a child process and compares its exit status and output, byte for
 * byte, with expected values. CliCase rows drive the plain runs, where the two streams are
 * captured separately. Two further tests merge the streams, so that the order of writing shows.
 * The fault tests pair such rows with a stream broken in the child by breakStream, then compare
 * the status and the stream that still works.
 */
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The escapes are the UTF-8 bytes of a dash. The space after \x94 ends that escape; a hex digit
// there would be read as part of it.
const std::string kUsage =
    "quorvane \xE2\x80\x94 a minimal service watchdog\n\nUsage: quorvane [--version | --daemon]\n";

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Found by GoogleTest through the argument's namespace, so it has to stay beside CliCase. Quotes
// keep argument boundaries visible: {"--version", "--daemon"} prints as quorvane '--version'
// '--daemon'.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << "quorvane";
    for (const auto& arg : c.args) *os << " '" << arg << "'";
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsExactBytesAndStatus) {
    const auto& c = GetParam();
    const std::string dir = qtest::scratchDir("cli");
    std::vector<std::string> argv{qtest::quorvaneBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto done = qtest::runToEnd(dir, {.argv = argv});
    // WEXITSTATUS means something only after a normal exit, hence an ASSERT before it.
    ASSERT_TRUE(WIFEXITED(done.status));
    EXPECT_EQ(WEXITSTATUS(done.status), c.status);
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, c.err);
}

// Flags match whole and case-sensitively: -V, --versio and --daemon=1 are all unknown. With
// --version first, a following --daemon does not change the result.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLine,
    ::testing::Values(
        CliCase{{}, 1, kUsage, ""}, CliCase{{"-v"}, 0, "quorvane v1.0.0\n", ""},
        CliCase{{"--version"}, 0, "quorvane v1.0.0\n", ""},
        CliCase{{"--version", "--daemon"}, 0, "quorvane v1.0.0\n", ""},
        CliCase{{""}, 1, kUsage, "unknown flag: \n"},
        CliCase{{"--help"}, 1, kUsage, "unknown flag: --help\n"},
        CliCase{{"-h"}, 1, kUsage, "unknown flag: -h\n"},
        CliCase{{"-V"}, 1, kUsage, "unknown flag: -V\n"},
        CliCase{{"--Daemon"}, 1, kUsage, "unknown flag: --Daemon\n"},
        CliCase{{"--daemon=1"}, 1, kUsage, "unknown flag: --daemon=1\n"},
        CliCase{{"--versio"}, 1, kUsage, "unknown flag: --versio\n"},
        CliCase{{"$(touch x) \"q\" %s"}, 1, kUsage, "unknown flag: $(touch x) \"q\" %s\n"}));

// Standard output and standard error on one open file: the unknown-flag line comes first.
TEST(CommandLineStreams, UnknownFlagLineBeforeUsage) {
    const std::string dir = qtest::scratchDir("cli-order");
    // After dup2, descriptor 2 shares descriptor 1's file offset, so neither stream overwrites the
    // other and done.out holds both in the order written.
    const auto done = qtest::runToEnd(
        dir, {.argv = {qtest::quorvaneBinary(), "--bogus"}, .inChild = [] { ::dup2(1, 2); }});
    ASSERT_TRUE(WIFEXITED(done.status));
    EXPECT_EQ(WEXITSTATUS(done.status), 1);
    EXPECT_EQ(done.out, "unknown flag: --bogus\n" + kUsage);
}

// The same through one pipe, read by this process.
TEST(CommandLineStreams, UnknownFlagLineBeforeUsageThroughPipe) {
    const std::string dir = qtest::scratchDir("cli-order-pipe");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int writeEnd = fds[1];
    const int readEnd = fds[0];
    // The child needs the write end, so the parent closes its own copy only after this. While that
    // copy stayed open, the read loop below would never see end of file.
    qtest::Process process(
        dir, {.argv = {qtest::quorvaneBinary(), "-x"}, .inChild = [writeEnd, readEnd] {
                  ::dup2(writeEnd, 1);
                  ::dup2(writeEnd, 2);
                  ::close(writeEnd);
                  ::close(readEnd);
              }});
    ::close(writeEnd);
    std::string got;
    char buffer[4096];
    // Ends at 0, once no process holds the write end. An interrupted read is retried; any other
    // error fails the test.
    for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(readEnd);
    // Waiting comes after draining the pipe, so the child cannot be stuck writing to a full one.
    const int status = process.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(got, "unknown flag: -x\n" + kUsage);
}

// A standard stream that cannot be written: closed, the full device, or a pipe whose reader
// has gone (SIGPIPE at its default action, as a shell would leave it).
struct StreamFault {
    const char* name;
    int fd;  // 1 or 2
    enum Kind { closed, full, brokenPipe } kind;
};

void breakStream(const StreamFault& fault) {
    ::signal(SIGPIPE, SIG_DFL);
    switch (fault.kind) {
    case StreamFault::closed:
        ::close(fault.fd);
        break;
    // /dev/full opens normally, but every write to it fails with ENOSPC.
    case StreamFault::full: {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, fault.fd);
        ::close(full);
        break;
    }
    case StreamFault::brokenPipe: {
        int fds[2];
        // 122 differs from both statuses the rows expect, so a failed setup shows as a mismatch.
        if (::pipe(fds) != 0) ::_exit(122);
        ::dup2(fds[1], fault.fd);
        ::close(fds[0]);
        ::close(fds[1]);
        break;
    }
    }
}

// row holds what the run gives with both streams intact; the fault must not alter its status.
struct FaultRow {
    StreamFault fault;
    CliCase row;
};

void PrintTo(const FaultRow& c, std::ostream* os) {
    *os << c.fault.name << ": ";
    PrintTo(c.row, os);
}

class FailingStream : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FailingStream, LeavesFlowAndStatusUnchanged) {
    const auto& [fault, row] = GetParam();
    const std::string dir = qtest::scratchDir("cli-fault");
    std::vector<std::string> argv{qtest::quorvaneBinary()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto done =
        qtest::runToEnd(dir, {.argv = argv, .inChild = [fault] { breakStream(fault); }});
    // Checked before WIFEXITED so that a death by SIGPIPE is reported with its signal number.
    ASSERT_FALSE(WIFSIGNALED(done.status)) << "killed by signal " << WTERMSIG(done.status);
    ASSERT_TRUE(WIFEXITED(done.status));
    EXPECT_EQ(WEXITSTATUS(done.status), row.status);
    // The stream that still works gets all of its bytes: nothing stopped at the failing one.
    if (fault.fd == 1) {
        EXPECT_EQ(done.err, row.err);
    } else {
        EXPECT_EQ(done.out, row.out);
    }
}

// Six faults times three rows give 18 cases, rows varying fastest. Case 4 is therefore fault 1 (4
// / 3) with row 1 (4 % 3): stdout on /dev/full, run with -v. Inserting a fault or row renumbers
// the cases after it.
std::vector<FaultRow> faultRows() {
    const std::vector<StreamFault> faults{{"stdout closed", 1, StreamFault::closed},
                                          {"stdout on /dev/full", 1, StreamFault::full},
                                          {"stdout broken pipe", 1, StreamFault::brokenPipe},
                                          {"stderr closed", 2, StreamFault::closed},
                                          {"stderr on /dev/full", 2, StreamFault::full},
                                          {"stderr broken pipe", 2, StreamFault::brokenPipe}};
    // Only --bogus writes to both streams, so it alone can show that the usage text still follows
    // a failed error line.
    const std::vector<CliCase> rows{CliCase{{}, 1, kUsage, ""},
                                    CliCase{{"-v"}, 0, "quorvane v1.0.0\n", ""},
                                    CliCase{{"--bogus"}, 1, kUsage, "unknown flag: --bogus\n"}};
    std::vector<FaultRow> all;
    for (const auto& fault : faults) {
        for (const auto& row : rows) all.push_back({fault, row});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Streams, FailingStream, ::testing::ValuesIn(faultRows()));

}  // namespace
