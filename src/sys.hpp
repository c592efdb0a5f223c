// Thin layer over the system calls the program shares: error values and whole writes.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// A failure, described in words fit for an administrator.
struct Error {
    std::string text;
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
