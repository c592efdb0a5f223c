// A notification socket of the test's own, as a service manager has: the datagrams sent to
// it, each with the sender's process ID (from the kernel, not from the sender).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qtest {

struct Datagram {
    pid_t sender;
    std::string text;
};

// A directory reached through a descriptor of this process, "/proc/PID/fd/N": a short
// absolute path, whatever the depth of the checkout (a socket address holds 107 bytes), that
// every process of ours can follow too.
class ShortDir {
public:
    explicit ShortDir(const std::string& dir)
        : fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("open " + dir + ": " + std::strerror(errno));
        path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    }
    ShortDir(const ShortDir&) = delete;
    ShortDir& operator=(const ShortDir&) = delete;
    ~ShortDir() { ::close(fd_); }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

class NotifyReceiver {
public:
    // Bound to `path` (a file name) or, when `abstractName` is true, to the abstract name
    // `path` (no '@'). name() is what NOTIFY_SOCKET must hold to reach it.
    explicit NotifyReceiver(const std::string& path, bool abstractName = false)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstractName ? 1 : 0;
        std::string where = path;
        if (!abstractName && where.size() >= sizeof address.sun_path) {
            // A scratch path deep in the file system: bound through its directory's ShortDir.
            const std::size_t slash = where.rfind('/');
            dir_ = std::make_unique<ShortDir>(where.substr(0, slash));
            where = dir_->path() + where.substr(slash);
        }
        if (where.size() + offset >= sizeof address.sun_path) throw std::runtime_error("long");
        std::memcpy(address.sun_path + offset, where.data(), where.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                   where.size() + (abstractName ? 0 : 1));
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error("bind " + where + ": " + std::strerror(errno));
        name_ = (abstractName ? "@" : "") + where;
        address_ = address;
        length_ = length;
    }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;
    ~NotifyReceiver() { ::close(fd_); }

    // A fresh abstract name for this test process.
    static std::string freshAbstractName() {
        static std::atomic<int> counter{0};
        return "qtest-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

    const std::string& name() const { return name_; }

    // The next datagram, waiting at most `limit` for it.
    std::optional<Datagram> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        // Larger than the manager's, so that a datagram it would drop arrives whole here.
        std::vector<char> buffer(65536);
        iovec piece{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        Datagram datagram{-1, std::string(buffer.data(), static_cast<std::size_t>(n))};
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                datagram.sender = credentials.pid;
            }
        }
        return datagram;
    }

    // Fills the queue as it fills at a manager that has stopped reading: datagrams "filler"
    // from sockets of this process until the queue itself takes no more (a fresh socket's
    // first one is refused); returns how many it took.
    std::size_t fillQueue() {
        std::size_t queued = 0;
        for (;;) {
            const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (sender < 0) throw std::runtime_error("socket");
            std::size_t fromThis = 0;
            while (::sendto(sender, "filler", 6, MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&address_), length_) == 6) {
                ++fromThis;
            }
            ::close(sender);
            queued += fromThis;
            if (fromThis == 0) return queued;
        }
    }

    // Every datagram that arrives within `quiet` of the one before.
    std::vector<Datagram> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        std::vector<Datagram> all;
        while (auto datagram = next(quiet)) all.push_back(*datagram);
        return all;
    }

private:
    int fd_;
    std::unique_ptr<ShortDir> dir_;  // the socket's directory, when reached through /proc
    std::string name_;
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

// A notification socket read all the time, as a manager reads its own: every datagram kept,
// so that nothing the daemon says waits for room, and a test can wait for what it needs.
// This is how a test learns that the daemon is ready (it says READY=1 once SIGHUP is taken
// over), never from what the kernel shows of it in /proc, which under an emulator is the
// emulator's.
class NotifyListener {
public:
    // Bound at once, read from start() on: a test that forks a process which goes on running
    // code of this program (not exec) starts it after the fork, since a thread that is taking
    // a lock of the allocator's at the moment of the fork leaves the child that lock, taken
    // for ever. The waits start it too, for a test that needs nothing else.
    NotifyListener() : receiver_(NotifyReceiver::freshAbstractName(), true) {}
    void start() const {
        std::call_once(started_, [this] {
            reader_ = std::thread([this] {
                while (!stop_) {
                    if (auto datagram = receiver_.next(std::chrono::milliseconds(100))) {
                        const std::lock_guard lock(mutex_);
                        seen_.push_back(std::move(*datagram));
                        arrived_.notify_all();
                    }
                }
            });
        });
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;
    ~NotifyListener() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    // What NOTIFY_SOCKET must hold to reach it.
    const std::string& name() const { return receiver_.name(); }

    // Waits until `n` datagrams have satisfied `wanted`, at most `limit`; true when they have.
    bool waitFor(const std::function<bool(const Datagram&)>& wanted, std::size_t n,
                 std::chrono::milliseconds limit) const {
        start();
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), wanted)) >= n;
        });
    }

    // Waits for the `n`-th READY=1: the start's is the first, each reload's one more (and a
    // check pass says it too).
    bool waitReady(std::size_t n = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return waitFor([](const Datagram& d) { return d.text.starts_with("READY=1"); }, n, limit);
    }

    std::vector<Datagram> seen() const {
        start();
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable NotifyReceiver receiver_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    mutable std::vector<Datagram> seen_;
    std::atomic<bool> stop_{false};
    mutable std::once_flag started_;
    mutable std::thread reader_;
};

}  // namespace qtest
