// A pipe or FIFO whose reader stopped reading, as a stalled journal or a stuck consumer of a
// pipe leaves the daemon's output.
#pragma once

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qtest {

// A pipe, or a FIFO at `fifo`, held open for reading by this process and never read, full but
// for `room` bytes (whole pages).
class StalledPipe {
public:
    explicit StalledPipe(std::size_t room = 0, const std::string& fifo = "") {
        if (fifo.empty()) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
            reader_ = fds[0];
            writer_ = fds[1];
        } else {
            if (::mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
            reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        ::fcntl(writer_, F_SETFL, O_NONBLOCK);
        const std::string page(4096, 'f');
        while (::write(writer_, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
        }
        std::string drained(room, '\0');
        if (room > 0 && ::read(reader_, drained.data(), room) != static_cast<ssize_t>(room))
            throw std::runtime_error("read");
        ::fcntl(writer_, F_SETFL, 0);  // blocking again, as a daemon's standard output is
        if (!fifo.empty()) {
            ::close(writer_);  // what it wrote stays while the reader holds the FIFO open
            writer_ = -1;
        }
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;
    ~StalledPipe() {
        ::close(reader_);
        if (writer_ >= 0) ::close(writer_);
    }
    int writer() const { return writer_; }

private:
    int reader_ = -1;
    int writer_ = -1;
};

}  // namespace qtest
