// Thin layer over the system calls the program shares: error values and whole writes.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>

// The build gives 32-bit architectures the 64-bit interfaces (CMakeLists.txt): without them a
// large inode number or file, or a time past 2038, would fail or wrap at run time.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "built without 64-bit file interfaces");
static_assert(sizeof(std::time_t) == 8, "built with a 32-bit time_t");

namespace quorvane {

// A failure, described in words fit for an administrator.
struct Error {
    std::string text;
    bool noAnswer = false;  // a call ended because it outlived its time limit
};

// The one place where errno becomes an error value: "<what>: <reason in lower case>".
Error errnoError(std::string_view what, int errnum);

// The system's description of errno value `errnum`, first letter in lower case.
std::string errnoReason(int errnum);

// The system's description of signal `signo`, first letter in lower case ("killed").
std::string signalReason(int signo);

// Writes all of `data` to `fd` in as few writes as the kernel allows, retrying when
// interrupted or partial; returns false (errno set) when a write fails.
bool writeAll(int fd, std::string_view data);

// writeAll that waits for a descriptor with no room (a reader that stopped reading, a
// stalled journal) at most `wait` in all: then it gives up, false with errno ETIMEDOUT. The
// rest of the process is not touched: the descriptor's flags stay as they are.
bool writeAllWithin(int fd, std::string_view data, std::chrono::milliseconds wait);

// Undoes what whoever started the process may hand it: closed standard descriptors get
// /dev/null (no file opened later takes their place), nothing is blocked, SIGCHLD has its
// default (an ignored one would leave no exit status to wait for), SIGPIPE and SIGXFSZ are
// ignored, so that a reader gone away or a file-size limit is a failed write, not the end of
// the process, SIGTTOU too (a terminal's `tostop` cannot stop it), and an inherited interval
// timer is disarmed. Children get every signal's default back when they start.
void startClean();

// The signal waiting to be read on signalfd `fd` (non-blocking), taken from it; 0 for none.
int takeSignal(int fd);

// Ends the process by signal `signo` with that signal's default effect, as if it had never been
// blocked or caught.
[[noreturn]] void endBySignal(int signo);

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release();  // gives up ownership and returns the descriptor
    void reset();   // closes the descriptor now, ignoring a close error

private:
    int fd_ = -1;
};

}  // namespace quorvane
