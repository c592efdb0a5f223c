// The stand-in systemctl's record of the descriptors it was handed, on which every check of the
// daemon's children rests: it names each descriptor that its parent leaked to it, and none
// that its own start opened (as a library preloaded into every process does: libfaketime, in
// a reproducibility build, opens one of its own in each).
#include "harness.hpp"
#include "loop_support.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A descriptor of this process, open without close-on-exec, closed at the end of the scope.
class Leak {
public:
    Leak() : fd_(::open("/dev/zero", O_RDONLY)) {}
    Leak(const Leak&) = delete;
    Leak& operator=(const Leak&) = delete;
    ~Leak() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The cases: what the child does between fork and exec, and whether a descriptor it opens
// there (in place of what a preloaded library would open in the stand-in) is reported.
struct Case {
    const char* name;
    bool ownFd;     // a descriptor opened by the child itself before exec: never reported
    bool dupOfOut;  // a copy of its standard output at another number: reported
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"nothing of its own", false, false},
    {"a descriptor of its own", true, false},
    {"a stray copy of its standard output", false, true},
    {"both", true, true},
};

// A descriptor number above `from` that this process does not use.
int unused(int from) {
    while (::fcntl(from, F_GETFD) >= 0) ++from;
    return from;
}

class StandInDescriptors : public ::testing::TestWithParam<Case> {};

TEST_P(StandInDescriptors, NamesWhatTheParentHandedOverAndNothingElse) {
    const Case c = GetParam();
    const qtest::StandIn standIn("standin-fds");
    const Leak leaked;
    ASSERT_GE(leaked.fd(), 3);
    const auto inherited = qtest::inheritedDescriptors();
    std::vector<int> expected(inherited.begin(), inherited.end());
    const int own = c.ownFd ? unused(40) : -1;
    const int copy = c.dupOfOut ? unused(own + 1 > 40 ? own + 1 : 41) : -1;
    if (copy >= 0) expected.push_back(copy);
    std::sort(expected.begin(), expected.end());
    ASSERT_NE(std::find(expected.begin(), expected.end(), leaked.fd()), expected.end());

    const auto run =
        qtest::runToEnd(standIn.dir(), {.argv = {standIn.binDir() + "/systemctl", "is-active", "x"},
                                        .env = standIn.env(),
                                        .inChild = [own, copy] {
                                            if (own >= 0) {
                                                const int fd = ::open("/dev/null", O_RDONLY);
                                                ::dup2(fd, own);
                                                ::close(fd);
                                            }
                                            if (copy >= 0) ::dup2(STDOUT_FILENO, copy);
                                        }});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    const auto calls = standIn.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].fds, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StandInDescriptors, ::testing::ValuesIn(kCases));

}  // namespace
