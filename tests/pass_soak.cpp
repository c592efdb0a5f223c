// Short-period check passes over failing units, in process: a forked child runs watchLoop
// with a 1 ms period and no pause against the scripted stand-in, for 1,000 passes or two
// minutes, whichever comes first (a busy machine makes fewer; how many is said). Every pass
// must report each unit's outcome once, in watched order, and the loop must hold the same
// descriptors, no child and about the same memory at the end as after its first passes.

#include "harness.hpp"
#include "loop_support.hpp"
#include "watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

constexpr long kPasses = 1'000;
constexpr long kFewestPasses = 100;
constexpr auto kSoakTime = std::chrono::minutes(2);
constexpr long kRssSlackKb = 1024;
const std::vector<std::string> kPass = {
    "nginx was down; restarted successfully",
    "php8.2-fpm still down after restart",
    "redis-server restart command failed: exit status 1",
};

long lineCount(const std::string& path) {
    const std::string text = qtest::readFile(path);
    return std::count(text.begin(), text.end(), '\n');
}

TEST(PassSoak, PassesOverFailingUnitsReportEveryOutcomeAndAccumulateNothing) {
    const std::string dir = qtest::scratchDir("pass-soak");
    const std::string log = dir + "/quorvane.log";
    qtest::writeFile(log, "");
    const qtest::StandIn standin("pass-soak-standin");
    standin.listing(
        "nginx.service enabled enabled\n"
        "php8.2-fpm.service enabled enabled\n"
        "redis-server.service enabled enabled\n");
    standin.scenario(
        "is-failed * exit:0\n"
        "restart nginx exit:0\n"
        "restart php8.2-fpm exit:0\n"
        "restart redis-server exit:1\n"
        "is-active nginx exit:0\n"
        "is-active php8.2-fpm exit:3\n");
    const quorvane::WatchSettings settings{.period = std::chrono::milliseconds(1),
                                           .pause = std::chrono::nanoseconds(0),
                                           .logPath = log};

    const auto inherited = qtest::inheritedDescriptors();
    qtest::Process loop(dir, {.argv = {"/bin/false"}, .inChild = [&] {
                                  standin.activate();
                                  quorvane::watchLoop(settings);
                              }});
    const auto events = static_cast<long>(kPass.size());
    ASSERT_TRUE(qtest::Process::waitUntil([&] { return lineCount(log) >= 10 * events; },
                                          std::chrono::seconds(60)));
    const auto fdsBefore =
        qtest::settledDescriptors(loop.pid(), inherited, std::chrono::seconds(20));
    const long rssBefore = qtest::residentKb(loop.pid());
    const auto until = std::chrono::steady_clock::now() + kSoakTime;
    qtest::Process::waitUntil(
        [&] {
            const long lines = lineCount(log);
            return lines >= kPasses * events ||
                   (lines >= kFewestPasses * events && std::chrono::steady_clock::now() >= until);
        },
        kSoakTime * 3);
    const auto fdsAfter =
        qtest::settledDescriptors(loop.pid(), inherited, std::chrono::seconds(20));
    const auto inheritedGone = qtest::inheritedGone(loop.pid(), inherited);
    const long rssAfter = qtest::residentKb(loop.pid());
    const auto children = qtest::childrenOf(loop.pid());
    loop.signal(SIGKILL);
    loop.wait();

    // A pass in progress at the end may have a partial last pass: compare whole passes only.
    const auto logged = qtest::eventMessages(qtest::readFile(log));
    ASSERT_GE(static_cast<long>(logged.size()), kFewestPasses * events);
    for (std::size_t i = 0; i < logged.size(); ++i) {
        ASSERT_EQ(logged[i], kPass[i % kPass.size()]) << "event " << i;
    }
    EXPECT_EQ(loop.err(), "");
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_EQ(inheritedGone, std::set<int>{});
    // A check that is still waiting for its systemctl at the moment of looking has one child.
    EXPECT_LE(children.size(), 1U) << ::testing::PrintToString(children);
    EXPECT_LE(rssAfter, rssBefore + kRssSlackKb)
        << "VmRSS " << rssBefore << " kB -> " << rssAfter << " kB";
    std::printf("%zu passes; VmRSS after 10: %ld kB; after the last: %ld kB\n",
                logged.size() / kPass.size(), rssBefore, rssAfter);
}

}  // namespace
