// The notification protocol against a socket of the test's own: which NOTIFY_SOCKET values
// name a socket, the datagrams sent, the status line, and the silence towards bad targets.
#include "notify.hpp"
#include "text.hpp"

#include "harness.hpp"
#include "loop_support.hpp"
#include "notify_receiver.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Uses the clock that the RELOADING message carries, cut down to whole microseconds: 12 s and
// 345,678 ns give 12,000,345.
long long monotonicMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000LL + now.tv_nsec / 1000;
}

// What this process writes to standard error while `action` runs.
template <typename Action>
std::string stderrOf(const std::string& dir, Action action) {
    // Works on descriptor 2 itself, so it also catches output that bypasses the C and C++ streams.
    // The redirection holds for the whole process, not just for the calling thread.
    const std::string path = dir + "/stderr";
    const int saved = ::dup(STDERR_FILENO);
    // The same path serves every call on one directory; O_TRUNC keeps the output of an earlier
    // call out of the result.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    action();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return qtest::readFile(path);
}

struct TargetCase {
    std::string name;
    std::string value;
    bool names;  // whether the value names a socket
};

class Target : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Target, OnlyAbsolutePathsAndAbstractNamesThatFitNameASocket) {
    const auto& param = GetParam();
    const quorvane::NotifyTarget target = quorvane::notifyTargetFrom(param.value.c_str());
    // A zero length is the one sign that a value names no socket, so nothing else in the target is
    // looked at.
    if (!param.names) {
        EXPECT_EQ(target.length, 0U) << param.value;
        return;
    }
    // This has to stop the test: the unsigned subtraction below would wrap on a zero length.
    ASSERT_NE(target.length, 0U) << param.value;
    EXPECT_EQ(target.address.sun_family, AF_UNIX);
    // The length counts the family field as well as the name. On Linux that field takes 2 bytes,
    // so "/run/systemd/notify", 19 characters, gives 2 + 19 + 1 = 22.
    const std::size_t pathLength = target.length - offsetof(sockaddr_un, sun_path);
    if (param.value.front() == '/') {
        ASSERT_EQ(pathLength, param.value.size() + 1);  // with its terminating NUL
        EXPECT_EQ(std::string(target.address.sun_path), param.value);
    } else {
        // The kernel takes every byte within the length as part of an abstract name, so a counted
        // trailing NUL would name a different socket.
        ASSERT_EQ(pathLength, param.value.size());  // a NUL for the '@', none at the end
        EXPECT_EQ(target.address.sun_path[0], '\0');
        // Built from a pointer and a length because nothing ends an abstract name: the longest one
        // fills sun_path to its last byte.
        EXPECT_EQ(std::string(target.address.sun_path + 1, pathLength - 1), param.value.substr(1));
    }
}

// sun_path holds 108 bytes: a path of 107 and its NUL, or a NUL and an abstract name of 107.
INSTANTIATE_TEST_SUITE_P(
    Values, Target,
    ::testing::Values(TargetCase{"Path", "/run/systemd/notify", true},
                      TargetCase{"Abstract", "@/org/freedesktop/systemd1/notify/42", true},
                      TargetCase{"LongestPath", "/" + std::string(106, 'p'), true},
                      TargetCase{"PathTooLong", "/" + std::string(107, 'p'), false},
                      TargetCase{"LongestAbstract", "@" + std::string(107, 'a'), true},
                      TargetCase{"AbstractTooLong", "@" + std::string(108, 'a'), false},
                      TargetCase{"Empty", "", false}, TargetCase{"Relative", "run/notify", false},
                      TargetCase{"Dotted", "./notify", false}, TargetCase{"BareAt", "@", false}),
    [](const auto& info) { return info.param.name; });

// A null pointer needs a test of its own, since TargetCase holds its value in a std::string.
TEST(Target, NullNamesNothing) { EXPECT_EQ(quorvane::notifyTargetFrom(nullptr).length, 0U); }

TEST(Notify, EachMessageIsOneDatagramFromThisProcessInOrder) {
    const std::string dir = qtest::scratchDir("notify");
    for (const bool abstractName : {false, true}) {
        SCOPED_TRACE(abstractName ? "abstract" : "path");
        qtest::NotifyReceiver receiver(
            abstractName ? qtest::NotifyReceiver::freshAbstractName() : dir + "/notify",
            abstractName);
        const auto target = quorvane::notifyTargetFrom(receiver.name().c_str());
        quorvane::notify(target, "READY=1\nSTATUS=watching 0 services");
        quorvane::notify(target, "STATUS=second");
        // Nothing is read until both sends have returned, so the order seen here is the order in
        // the socket's queue. The newline inside the first message must not split it in two.
        const auto all = receiver.drain();
        ASSERT_EQ(all.size(), 2U);
        EXPECT_EQ(all[0].text, "READY=1\nSTATUS=watching 0 services");
        EXPECT_EQ(all[1].text, "STATUS=second");
        // The sender is this very process, so the message did not go through a helper process.
        EXPECT_EQ(all[0].sender, ::getpid());
    }
}

TEST(Notify, ReloadingCarriesTheMonotonicClockInMicroseconds) {
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const long long before = monotonicMicros();
    quorvane::notifyReloading(quorvane::notifyTargetFrom(receiver.name().c_str()));
    const long long after = monotonicMicros();
    const auto datagram = receiver.next();
    ASSERT_TRUE(datagram);
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_TRUE(datagram->text.starts_with(prefix)) << datagram->text;
    const std::string digits = datagram->text.substr(prefix.size());
    // std::stoll stops at the first character that is not a digit and would take "12x" as 12, so
    // the whole tail is checked first.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    const long long sent = std::stoll(digits);
    // Both bounds are inclusive: calls within the same microsecond read equal values.
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
}

// Every status carries READY=1, so that a manager that lost one hears it again.
TEST(Notify, WatchingSendsReadyWithEveryStatusLine) {
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const auto target = quorvane::notifyTargetFrom(receiver.name().c_str());
    const std::vector<std::string> watched{"nginx", "redis-server"};
    // An empty check time leaves out the whole "; last check" part. The wait given to the second
    // call affects only the sending, not the text.
    quorvane::notifyWatching(target, watched, "");
    quorvane::notifyWatching(target, watched, "2026-12-16T10:05:00Z", 1s);
    const auto all = receiver.drain();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].text, "READY=1\nSTATUS=watching 2 services: nginx redis-server");
    EXPECT_EQ(all[1].text,
              "READY=1\nSTATUS=watching 2 services: nginx redis-server; last check "
              "2026-12-16T10:05:00Z");
}

// The environment loses NOTIFY_SOCKET once it is read, whatever its value.
TEST(Notify, TakingTheTargetRemovesItFromTheEnvironment) {
    // Two values that name a socket and two that do not: the variable must go in either case.
    for (const char* value : {"@qtest-take", "/run/systemd/notify", "relative", ""}) {
        SCOPED_TRACE(value);
        ::setenv("NOTIFY_SOCKET", value, 1);
        const auto target = quorvane::takeNotifyTarget();
        EXPECT_EQ(target.length, quorvane::notifyTargetFrom(value).length);
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    }
    // Relies on the loop above having left the variable unset.
    EXPECT_EQ(quorvane::takeNotifyTarget().length, 0U) << "unset names nowhere";
}

// A sender in a child process: `send` runs there; the child's pid, and when it ended.
struct SentFromChild {
    // Stays valid as a label after the child has been reaped, so that datagrams can be matched to
    // it.
    pid_t pid = -1;
    // False when the child had to be killed.
    bool ended = false;
    // Measured from just before the fork until the child has been reaped; the time spent in
    // `meanwhile` is included.
    std::chrono::steady_clock::duration took{};
};

// The sending runs in a forked child so that a sender that blocks for good can be killed instead
// of hanging the test. `meanwhile` runs in the parent, alongside the child.
template <typename Send>
SentFromChild sendFromChild(Send send, const std::function<void()>& meanwhile) {
    SentFromChild sent;
    const auto start = std::chrono::steady_clock::now();
    sent.pid = ::fork();
    if (sent.pid == 0) {
        // The child must end right here. If it returned, it would go on through the test as a
        // second copy of the runner; _exit also skips the exit handlers and buffered output
        // inherited from the parent.
        send();
        ::_exit(0);
    }
    // Comes before the wait because the child may depend on it: a sender waiting for room can only
    // succeed if the parent drains the queue in the meantime.
    meanwhile();
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this polls. The 20 s lie far
    // above the longest bound a caller gives its sender, 5 s. A successful poll has already reaped
    // the child.
    sent.ended = qtest::Process::waitUntil(
        [&] { return ::waitpid(sent.pid, &status, WNOHANG) == sent.pid; }, 20s);
    if (!sent.ended) {
        ::kill(sent.pid, SIGKILL);
        ::waitpid(sent.pid, &status, 0);
    }
    sent.took = std::chrono::steady_clock::now() - start;
    return sent;
}

// The messages from `sender` among `datagrams`.
std::vector<std::string> textsFrom(pid_t sender, const std::vector<qtest::Datagram>& datagrams) {
    std::vector<std::string> texts;
    for (const auto& datagram : datagrams) {
        // The queue also holds what was put there to fill it; the pid of the forked sender picks
        // out its own messages.
        if (datagram.sender == sender) texts.push_back(datagram.text);
    }
    return texts;
}

// A manager that stops reading until its queue is full, then catches up: a message sent with
// a wait arrives once there is room again.
TEST(Notify, AWaitingMessageArrivesWhenAFullQueueDrains) {
    for (const bool reloading : {false, true}) {
        SCOPED_TRACE(reloading ? "RELOADING" : "READY");
        qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
        const auto target = quorvane::notifyTargetFrom(receiver.name().c_str());
        // Without a full queue the message would go out at once and the test would show nothing
        // about waiting.
        ASSERT_GT(receiver.fillQueue(), 0U);
        std::vector<qtest::Datagram> received;
        const auto sent = sendFromChild(
            [&] {
                if (reloading) {
                    quorvane::notifyReloading(target, 5s);
                } else {
                    quorvane::notifyWatching(target, {"nginx"}, "", 5s);
                }
            },
            [&] {
                // Gives the child time to start and meet the full queue, yet ends well inside the
                // 5 s that the sender is willing to wait.
                std::this_thread::sleep_for(1500ms);
                received = receiver.drain(1s);
            });
        EXPECT_TRUE(sent.ended) << "the sender did not give up after its bound";
        EXPECT_GE(sent.took, 1500ms) << "the sender did not wait for the queue to drain";
        const auto texts = textsFrom(sent.pid, received);
        // Exactly one: the wait may neither lose the message nor send it twice.
        ASSERT_EQ(texts.size(), 1U) << "the message was lost";
        EXPECT_TRUE(texts[0].starts_with(reloading ? "RELOADING=1\n" : "READY=1\n")) << texts[0];
    }
}

// A manager that never reads again: the sender waits its bound, then gives the message up.
TEST(Notify, AQueueThatStaysFullIsGivenUpAfterTheBound) {
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const auto target = quorvane::notifyTargetFrom(receiver.name().c_str());
    ASSERT_GT(receiver.fillQueue(), 0U);
    // `meanwhile` is empty, so nobody makes room and the measured time is that of the sender
    // alone.
    const auto sent = sendFromChild([&] { quorvane::notify(target, "READY=1", 1s); }, [] {});
    EXPECT_TRUE(sent.ended) << "the sender hung on a queue that stays full";
    EXPECT_GE(sent.took, 1s) << "the sender gave up before its bound";
    // Read only after the sender has ended. What filled the queue may still come out, but nothing
    // with the child's pid.
    EXPECT_TRUE(textsFrom(sent.pid, receiver.drain(100ms)).empty());
}

// Targets that cannot take a datagram: each is ignored without a word and without a
// descriptor left behind.
TEST(Notify, UnusableTargetsAreIgnoredSilently) {
    const std::string scratch = qtest::scratchDir("notify-bad");
    const qtest::ShortDir shortDir(scratch);  // so that no value is too long by accident
    const std::string& dir = shortDir.path();
    qtest::writeFile(dir + "/file", "");
    ::mkdir((dir + "/directory").c_str(), 0755);
    {
        // A socket file whose receiver has gone.
        qtest::NotifyReceiver gone(dir + "/gone");
    }
    // The first five are well-formed names, so it is the sending that fails. The last three get a
    // zero length from notifyTargetFrom: a relative path, an empty value, and a path of 201 bytes
    // where 107 is the limit.
    const std::vector<std::string> values{dir + "/missing",
                                          dir + "/file",
                                          dir + "/directory",
                                          dir + "/gone",
                                          "@" + dir + "/none",
                                          "relative",
                                          "",
                                          "/" + std::string(200, 'x')};
    // Taken once around all the values, so a descriptor left open by any one of the calls shows in
    // the final comparison.
    const auto before = qtest::openDescriptors(::getpid());
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        const auto target = quorvane::notifyTargetFrom(value.c_str());
        const std::string err = stderrOf(dir, [&] {
            quorvane::notify(target, "READY=1", 1s);
            quorvane::notifyReloading(target, 1s);
            quorvane::notifyWatching(target, {"nginx"}, "", 1s);
        });
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(qtest::openDescriptors(::getpid()), before);
}

// A receiver that never reads fills its queue; a sender not asked to wait drops messages.
TEST(Notify, AFullQueueNeverBlocksTheSender) {
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const auto target = quorvane::notifyTargetFrom(receiver.name().c_str());
    const pid_t child = ::fork();
    if (child == 0) {
        // No wait is passed, so a message that finds no room must be dropped at once. The parent
        // reads nothing until the child has ended, so no room appears in between.
        for (int i = 0; i < 5000; ++i) quorvane::notify(target, "STATUS=" + std::string(100, 's'));
        ::_exit(0);
    }
    int status = -1;
    const bool ended =
        qtest::Process::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the sender hung on a full queue";
    // Only what comes after the queue is full may be dropped; the messages before that must have
    // arrived.
    EXPECT_FALSE(receiver.drain(50ms).empty());
}

struct StatusCase {
    std::string name;
    std::vector<std::string> watched;
    std::string lastCheck;
    // Bytes allowed for the status text alone, without the "READY=1\nSTATUS=" before it.
    std::size_t room;
    std::string expected;
};

class Status : public ::testing::TestWithParam<StatusCase> {};

// Every name, in order, unless the whole does not fit the room the manager gives it; then as
// many names as fit and the count of the others.
TEST_P(Status, NamesEveryUnitUnlessTooLongForTheManager) {
    const auto& param = GetParam();
    const std::string text = quorvane::statusText(param.watched, param.lastCheck, param.room);
    EXPECT_EQ(text, param.expected);
    // Checked apart from the expected text, so that a table entry longer than its own room fails
    // too.
    EXPECT_LE(text.size(), param.room);
}

// The names grow with the index: 10 bytes up to php8.9-fpm, 11 up to php8.99-fpm, 12 up to
// php8.999-fpm. The sizes in the tests below depend on this.
std::vector<std::string> many(std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back("php8." + std::to_string(i) + "-fpm");
    return names;
}

// The prefix takes 15 bytes of the message; the status text may use the rest.
constexpr std::size_t kRoom =
    quorvane::kNotifyMessageMax - std::string_view("READY=1\nSTATUS=").size();
// 155 bytes: 22 up to the first name, 122 of names and 11 spaces between them. With the 33 bytes
// of kChecked that makes 188, the room in ExactlyTheRoom.
const std::string kTwelve =
    "watching 12 services: php8.0-fpm php8.1-fpm php8.2-fpm php8.3-fpm php8.4-fpm php8.5-fpm "
    "php8.6-fpm php8.7-fpm php8.8-fpm php8.9-fpm php8.10-fpm php8.11-fpm";
const std::string kChecked = "; last check 2026-12-16T10:05:00Z";

// In OneByteOver the room is 187: dropping " php8.11-fpm" (12 bytes) and adding " and 1 more" (11)
// fits it exactly. In ShortRoom two names and the count take 55 of 60 bytes, and a third name
// would make 65. In NoNameFits the colon goes along with the name, leaving the bare count.
INSTANTIATE_TEST_SUITE_P(
    Lines, Status,
    ::testing::Values(
        StatusCase{"None", {}, "", kRoom, "watching 0 services"},
        StatusCase{
            "NoneChecked", {}, "2026-12-16T10:05:00Z", kRoom, "watching 0 services" + kChecked},
        StatusCase{"One", {"nginx"}, "", kRoom, "watching 1 service: nginx"},
        StatusCase{"Three",
                   {"nginx", "php8.2-fpm", "redis-server"},
                   "2026-12-16T10:05:00Z",
                   kRoom,
                   "watching 3 services: nginx php8.2-fpm redis-server" + kChecked},
        StatusCase{
            "RepeatsCount", {"nginx", "nginx"}, "", kRoom, "watching 2 services: nginx nginx"},
        StatusCase{"ManyWiderThanATerminal", many(12), "2026-12-16T10:05:00Z", kRoom,
                   kTwelve + kChecked},
        StatusCase{"ExactlyTheRoom", many(12), "2026-12-16T10:05:00Z",
                   kTwelve.size() + kChecked.size(), kTwelve + kChecked},
        StatusCase{"OneByteOver", many(12), "2026-12-16T10:05:00Z",
                   kTwelve.size() + kChecked.size() - 1,
                   "watching 12 services: php8.0-fpm php8.1-fpm php8.2-fpm php8.3-fpm php8.4-fpm "
                   "php8.5-fpm php8.6-fpm php8.7-fpm php8.8-fpm php8.9-fpm php8.10-fpm and 1 more" +
                       kChecked},
        StatusCase{"ShortRoom", many(12), "", 60,
                   "watching 12 services: php8.0-fpm php8.1-fpm and 10 more"},
        StatusCase{"NoNameFits", {std::string(120, 'n')}, "", 100, "watching 1 service"}),
    [](const auto& info) { return info.param.name; });

// Whatever the names and the tail, the status fits its room, is valid UTF-8 ending on a whole
// character and a whole escape (the manager refuses a STATUS= that is not UTF-8, and the one
// before it would stay), names are shown visible and whole, and names that do not fit are
// counted ("and N more").
TEST(StatusText, FitsItsRoomAsWholeCharacters) {
    const auto names = [](const std::string& stem, std::size_t n) {
        std::vector<std::string> list;
        for (std::size_t i = 0; i < n; ++i) list.push_back(stem + std::to_string(i));
        return list;
    };
    // Plain ASCII, characters of two and three bytes, a control character that must be escaped,
    // bytes that are not valid UTF-8, and no units at all.
    const std::vector<std::vector<std::string>> lists{names("php8.", 40),
                                                      names("caf\xc3\xa9-\xe6\x97\xa5-", 40),
                                                      names("esc\x1b[2K-", 40),
                                                      names("broken\xff\xc3-", 40),
                                                      {}};
    const std::vector<std::string> tails{
        "", "reload pending", "no answer for " + std::string(1500, '\xc3') + "\xa9",
        std::string(3000, 'x') + "\xc3\xa9\xc3\xa9" + quorvane::visible("\x1b\x1b\x1b")};
    // 6,000 bytes, more than the largest room tried, so this tail has to be cut; every other byte
    // position in it falls inside a character.
    std::string eAcute;
    for (int i = 0; i < 3000; ++i) eAcute += "\xc3\xa9";
    std::vector<std::string> allTails = tails;
    allTails.push_back("restarting " + eAcute);
    for (const auto& watched : lists) {
        for (const auto& tail : allTails) {
            // The tail is handed over already made visible, whereas the names go in raw and are
            // expected in visible form further down.
            const std::string shownTail = quorvane::visible(tail);
            // Goes up byte by byte to 200, so that cuts fall at every offset within a character or
            // an escape, then in steps of 97 to keep the run short. The odd step also alternates
            // between even and odd rooms.
            for (std::size_t room = 18; room <= 4200; room += room < 200 ? 1 : 97) {
                const std::string text =
                    quorvane::statusText(watched, "2026-12-16T10:05:00Z", room, shownTail);
                SCOPED_TRACE(testing::PrintToString(text));
                // "watching 40 services" takes 20 bytes and is not shortened further, so rooms 18
                // and 19 may be exceeded up to that length.
                ASSERT_LE(text.size(), std::max<std::size_t>(room, 20));
                for (std::size_t at = 0; at < text.size();) {
                    const auto cp = quorvane::decodeAt(text, at);
                    // A value above the last Unicode code point marks bytes that do not decode.
                    ASSERT_LE(cp.value, 0x10FFFFu) << "not UTF-8 at byte " << at;
                    // This covers the newline too, which would end the STATUS= line and start
                    // another assignment in the message.
                    ASSERT_GE(cp.value, 0x20u) << "a control character at byte " << at;
                    at += cp.length;
                }
                // An escape such as \x1b takes four bytes. Only the last backslash needs a look,
                // as a cut at the end can break no earlier escape.
                const std::size_t escape = text.rfind('\\');
                if (escape != std::string::npos) {
                    EXPECT_GE(text.size() - escape, 4u) << "ends inside an escape";
                }
                // The ": " is there only when at least one name is shown. The colons in the check
                // time do not match, as no space follows them.
                const std::size_t colon = text.find(": ");
                if (colon == std::string::npos || watched.empty()) continue;
                // The list ends at the "; " before the check time. If there is none, the count
                // passed to substr is huge and the rest of the text is taken.
                std::string list = text.substr(colon + 2, text.find("; ", colon) - colon - 2);
                std::size_t kept = watched.size();
                // For 40 units, "a b and 38 more" gives kept = 2 and leaves "a b" in list; stoul
                // stops at the space after the number.
                if (const auto more = list.rfind(" and "); list.ends_with(" more")) {
                    kept -= std::stoul(list.substr(more + 5));
                    list.resize(more);
                }
                std::string names;
                // Rebuilds the list from the first `kept` names, so a name cut short, out of order
                // or missing from the count makes the comparison fail.
                for (std::size_t i = 0; i < kept; ++i) {
                    names += (i > 0 ? " " : "") + quorvane::visible(watched[i]);
                }
                EXPECT_EQ(list, names);
            }
        }
    }
}

// What reaches the manager is one datagram it takes whole: every name of a long list, and for
// a list too long for it, as many as fit in its 4096 bytes and the count of the others.
TEST(Notify, WatchingFitsTheManagersDatagram) {
    qtest::NotifyReceiver receiver(qtest::NotifyReceiver::freshAbstractName(), true);
    const auto target = quorvane::notifyTargetFrom(receiver.name().c_str());
    // The 200 names make a message of 2,560 bytes, which fits whole; 1,000 names alone need more
    // than 11,000.
    quorvane::notifyWatching(target, many(200), "2026-12-16T10:05:00Z");
    quorvane::notifyWatching(target, many(1000), "2026-12-16T10:05:00Z");
    const auto all = receiver.drain();
    ASSERT_EQ(all.size(), 2U);
    std::string whole = "READY=1\nSTATUS=watching 200 services:";
    for (const auto& name : many(200)) whole += " " + name;
    EXPECT_EQ(all[0].text, whole + kChecked);
    EXPECT_LE(all[0].text.size(), quorvane::kNotifyMessageMax);
    const std::string& cut = all[1].text;
    EXPECT_LE(cut.size(), quorvane::kNotifyMessageMax);
    // A name and its space take at most 13 bytes here, so a message filled as far as possible ends
    // well within 40 bytes of the limit.
    EXPECT_GT(cut.size(), quorvane::kNotifyMessageMax - 40) << "fewer names than fit";
    EXPECT_TRUE(cut.starts_with("READY=1\nSTATUS=watching 1000 services: php8.0-fpm php8.1-fpm "));
    // Skips the 10 characters of "services: " to the first name. No name contains " and ", so the
    // first one found starts the count.
    const std::size_t from = cut.find("services: ") + 10;
    const std::string names = cut.substr(from, cut.find(" and ") - from);
    // One space fewer than names, hence the added 1.
    const auto shown = static_cast<std::size_t>(std::count(names.begin(), names.end(), ' ')) + 1;
    // Names count from 0: with 300 shown, the last is php8.299-fpm and "and 700 more" follows, so
    // shown and counted names add up to 1,000.
    EXPECT_TRUE(cut.ends_with(" php8." + std::to_string(shown - 1) + "-fpm and " +
                              std::to_string(1000 - shown) + " more" + kChecked))
        << cut.substr(cut.size() - 80);
}

}  // namespace
