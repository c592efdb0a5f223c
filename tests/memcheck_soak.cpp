// valgrind memcheck over the shipped daemon: start, 100 reloads and one check pass that
// restarts a failed unit, with the real log path in a private mount namespace. Memcheck must
// report no error and nothing definitely or indirectly lost.

#include "harness.hpp"
#include "loop_support.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";

long countOf(const std::vector<std::string>& messages, const std::string& message) {
    return std::count(messages.begin(), messages.end(), message);
}

TEST(Memcheck, StartHundredReloadsAndACheckPassLeaveNoErrorAndNoLeak) {
    QTEST_REQUIRE_NAMESPACES();
    if (!qtest::exists(kValgrind)) {
        if (qtest::onCi()) FAIL() << "valgrind is required on CI";
        GTEST_SKIP() << "valgrind is not installed";
    }
    const std::string dir = qtest::scratchDir("memcheck");
    const std::string logDir = dir + "/log";
    std::filesystem::create_directories(logDir);
    qtest::writeFile(logDir + "/quorvane.log", "");
    const qtest::StandIn standin("memcheck-standin");
    standin.listing("nginx.service enabled enabled\nsshd.service enabled enabled\n");
    standin.scenario(
        "is-failed nginx exit:0,exit:1\n"
        "restart nginx exit:0\n"
        "is-active nginx exit:0\n");

    const std::string report = dir + "/memcheck.log";
    qtest::Process daemon(
        dir, {.argv = {kValgrind, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                       "--show-leak-kinds=definite,indirect",
                       "--errors-for-leak-kinds=definite,indirect", "--trace-children=no",
                       "--log-file=" + report, qtest::quorvaneBinary(), "--daemon"},
              .env = standin.env(),
              .logDir = logDir});
    // SIGHUP ends the process until the loop has subscribed; the timerfd comes right after.
    ASSERT_TRUE(qtest::Process::waitUntil(
        [&] { return qtest::holdsDescriptor(daemon.pid(), "anon_inode:[timerfd]"); },
        std::chrono::seconds(60)))
        << qtest::readFile(report);

    // Each reload is waited for with a safety net: under memcheck, on two cores shared with
    // other tests, one took more than 30 s.
    const std::string reloaded = "catalogue reloaded; watching 1 services";
    for (long i = 1; i <= 100; ++i) {
        daemon.signal(SIGHUP);
        ASSERT_TRUE(qtest::Process::waitUntil(
            [&] { return countOf(qtest::eventMessages(daemon.out()), reloaded) == i; },
            std::chrono::seconds(120)))
            << "reload " << i << "\n"
            << daemon.out() << qtest::readFile(report);
    }
    // The first pass comes one period (60 s) after the start.
    const std::string restarted = "nginx was down; restarted successfully";
    ASSERT_TRUE(qtest::Process::waitUntil(
        [&] { return countOf(qtest::eventMessages(daemon.out()), restarted) == 1; },
        std::chrono::seconds(120)))
        << daemon.out() << qtest::readFile(report);

    // There is no orderly stop: memcheck runs its leak check when SIGTERM ends the program.
    daemon.signal(SIGTERM);
    daemon.wait(std::chrono::seconds(60));
    const std::string text = qtest::readFile(report);
    EXPECT_NE(text.find("LEAK SUMMARY"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << text;
    EXPECT_NE(text.find("definitely lost: 0 bytes in 0 blocks"), std::string::npos) << text;
    EXPECT_NE(text.find("indirectly lost: 0 bytes in 0 blocks"), std::string::npos) << text;
    EXPECT_EQ(daemon.err(), "");
    const auto logged = qtest::eventMessages(qtest::readFile(logDir + "/quorvane.log"));
    EXPECT_EQ(countOf(logged, reloaded), 100);
    EXPECT_EQ(countOf(logged, restarted), 1);
}

}  // namespace
