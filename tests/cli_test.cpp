#include "harness.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

const std::string kUsage =
    "quorvane \xE2\x80\x94 a minimal service watchdog\n\nUsage: quorvane [--version | --daemon]\n";

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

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
    ASSERT_TRUE(WIFEXITED(done.status));
    EXPECT_EQ(WEXITSTATUS(done.status), c.status);
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLine,
    ::testing::Values(CliCase{{}, 1, kUsage, ""},
                      CliCase{{"-v"}, 0, "quorvane v1.0.0\n", ""},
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

}  // namespace
