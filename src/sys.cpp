#include "sys.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvane {

namespace {

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

extern "C" void interruptOnly(int /*signo*/) {}

// One write(2) of `data` that a blocking descriptor cannot hold past `wait`: a descriptor that
// reported room can still block a write longer than that room (a terminal stopped by ^S, a
// line longer than a pipe's page), so an alarm, repeated every 10 ms until the write returns,
// interrupts it; it then returns what it wrote, or fails with EINTR. SIGALRM's action is as it
// was afterwards, and a timer that was running runs on less the time taken (the daemon itself
// uses neither): in this one thread any alarm of ours raised meanwhile has been taken by the
// time the setitimer that stops ours returns.
ssize_t writeInterruptible(int fd, std::string_view data, std::chrono::milliseconds wait) {
    struct sigaction interrupt{};
    interrupt.sa_handler = interruptOnly;  // no SA_RESTART: the write returns
    sigemptyset(&interrupt.sa_mask);
    struct sigaction previous{};
    if (::sigaction(SIGALRM, &interrupt, &previous) != 0) {
        return -1;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    itimerval alarm{};
    alarm.it_value.tv_sec = static_cast<time_t>(us / 1'000'000);
    alarm.it_value.tv_usec = static_cast<suseconds_t>(std::max<long long>(us % 1'000'000, 1));
    alarm.it_interval.tv_usec = 10'000;
    ssize_t written = -1;
    int writeErrno = 0;
    itimerval earlier{};
    const auto started = std::chrono::steady_clock::now();
    const bool armed = ::setitimer(ITIMER_REAL, &alarm, &earlier) == 0;
    if (armed) {
        written = ::write(fd, data.data(), data.size());
        writeErrno = errno;
        const itimerval disarmed{};
        static_cast<void>(::setitimer(ITIMER_REAL, &disarmed, nullptr));  // cannot fail so
    } else {
        writeErrno = errno;
    }
    static_cast<void>(::sigaction(SIGALRM, &previous, nullptr));  // as it was a moment ago
    // A timer that ran before goes on from where it would be now, under its own action: less
    // the time the write took, and at once when it fell due meanwhile.
    if (armed && (earlier.it_value.tv_sec != 0 || earlier.it_value.tv_usec != 0)) {
        const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
        const long long left = (static_cast<long long>(earlier.it_value.tv_sec) * 1'000'000LL) +
                               earlier.it_value.tv_usec - took;
        earlier.it_value.tv_sec = static_cast<time_t>(left > 0 ? left / 1'000'000 : 0);
        earlier.it_value.tv_usec = static_cast<suseconds_t>(left > 0 ? left % 1'000'000 : 0);
        if (earlier.it_value.tv_sec == 0 && earlier.it_value.tv_usec == 0) {
            earlier.it_value.tv_usec = 1;
        }
        static_cast<void>(::setitimer(ITIMER_REAL, &earlier, nullptr));  // valid, as it was set
    }
    errno = writeErrno;
    return written;
}

}  // namespace

std::string errnoReason(int errnum) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return lowerFirst(text);
}

Error errnoError(std::string_view what, int errnum) {
    std::string text(what);
    text += ": ";
    text += errnoReason(errnum);
    return Error{std::move(text)};
}

std::string signalReason(int signo) {
    // Real-time signals have no fixed description; strsignal names them ("Real-time signal 3").
    const char* text = sigdescr_np(signo);
    return lowerFirst(text != nullptr ? text : strsignal(signo));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void startClean() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::close(opened);  // a lower descriptor was free after all
            }
        }
    }
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));  // cannot fail for these
    static_cast<void>(::signal(SIGCHLD, SIG_DFL));
    static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
    // Started by hand in the background of a terminal set to `tostop`, a write to it would
    // stop the whole process.
    static_cast<void>(::signal(SIGTTOU, SIG_IGN));
    // An interval timer survives exec: one the parent left running would end the process with
    // SIGALRM.
    const itimerval disarmed{};
    static_cast<void>(::setitimer(ITIMER_REAL, &disarmed, nullptr));
    sigset_t none;
    sigemptyset(&none);
    static_cast<void>(::sigprocmask(SIG_SETMASK, &none, nullptr));  // cannot fail with these
}

int takeSignal(int fd) {
    signalfd_siginfo info{};
    ssize_t n = -1;
    do {
        n = ::read(fd, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

void endBySignal(int signo) {
    static_cast<void>(::signal(signo, SIG_DFL));  // cannot fail for a signal that can end it
    static_cast<void>(::raise(signo));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    static_cast<void>(::sigprocmask(SIG_UNBLOCK, &only, nullptr));  // delivered here
    std::_Exit(128 + signo);  // a signal whose default is not to end the process
}

bool writeAllWithin(int fd, std::string_view data, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    while (!data.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // Room first: a descriptor that has none is never written, so nothing waits in the
        // kernel. A closed or broken one reports an event here, and its write then the error.
        pollfd room{fd, POLLOUT, 0};
        const int polled =
            ::poll(&room, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000'000)));
        if (polled < 0) {
            if (errno == EINTR || errno == ENOMEM) {
                continue;  // the deadline still holds
            }
            return false;
        }
        if (polled == 0) {
            continue;  // the next turn finds the deadline passed
        }
        const ssize_t n = writeInterruptible(fd, data, left);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);  // the descriptor is gone even when close reports an error
        fd_ = -1;
    }
}

}  // namespace quorvane
