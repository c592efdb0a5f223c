#include "sys.hpp"

#include <cerrno>
#include <cstring>
#include <string.h>
#include <unistd.h>

namespace quorvane {

namespace {

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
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
