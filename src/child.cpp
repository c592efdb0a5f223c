#include "child.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvane {

namespace {

bool isExecutableFile(const std::string& candidate) {
    struct stat info = {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    return (info.st_mode & 0111) != 0 && ::access(candidate.c_str(), X_OK) == 0;
}

// posix_spawn attributes and file actions, destroyed on every path out.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
};

// Fills `setup` so the child starts clean; `outFd` and `errFd` (or -1 for /dev/null) become
// its stdout and stderr.
int prepare(SpawnSetup& setup, int outFd, int errFd) {
    sigset_t none;
    sigemptyset(&none);
    // Every signal back to its default. sigfillset leaves out the two signals glibc keeps for
    // itself, and posix_spawn then hands them to the program as ignored; setting the bits
    // directly covers them too.
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    int rc =
        ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
    auto* actions = setup.actions();
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (const auto& [target, source] : {std::pair{STDOUT_FILENO, outFd}, {STDERR_FILENO, errFd}}) {
        if (rc != 0) {
            break;
        }
        rc = source >= 0
                 ? ::posix_spawn_file_actions_adddup2(actions, source, target)
                 : ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors inherited from whoever started the daemon stay out of the child as well.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    return rc;
}

std::expected<void, Error> describeStatus(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return {};
        }
        return std::unexpected(Error{"exit status " + std::to_string(WEXITSTATUS(status))});
    }
    if (WIFSIGNALED(status)) {
        std::string text = "signal: " + signalReason(WTERMSIG(status));
        if (WCOREDUMP(status)) {
            text += " (core dumped)";
        }
        return std::unexpected(Error{std::move(text)});
    }
    return std::unexpected(Error{"unexpected wait status " + std::to_string(status)});
}

std::expected<int, Error> waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(errnoError("wait", errno));
        }
    }
    return status;
}

// Hands what is in the non-blocking pipe `fd` on to `sink`, until it holds no more for now or
// a pipe's worth has been read (so that a child that writes without end still lets the caller
// look at the clock); false once it is at end of file (or failed, with `failure` set).
bool drain(int fd, const OutputSink& sink, std::optional<Error>& failure) {
    std::array<char, 4096> buffer;  // one page: a pipe hands its data over a page at a time
    for (int pages = 0; pages < 16;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            ++pages;
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EAGAIN) {
            return true;
        }
        if (errno != EINTR) {
            failure = errnoError("read", errno);
            return false;
        }
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Ends child `pid` (watched by `exitFd`, when valid): SIGTERM, a second to end, then SIGKILL;
// reaped either way.
void endChild(pid_t pid, const UniqueFd& exitFd) {
    ::kill(pid, SIGTERM);
    const auto gone = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!gone() && Clock::now() < deadline) {
        pollfd exited{exitFd.get(), POLLIN, 0};
        static_cast<void>(::poll(&exited, 1, exitFd.valid() ? 1000 : 50));
    }
    ::kill(pid, SIGKILL);
    [[maybe_unused]] const auto reaped = waitFor(pid);
}

// Milliseconds from now until `when`, rounded up, for poll: 0 once it has passed.
int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// One of the child's output pipes (non-blocking; -1 when not captured) and who gets what
// comes through it.
struct Stream {
    int fd = -1;
    const OutputSink* sink = nullptr;
    bool open() const { return fd >= 0; }
};

// Follows child `pid` to its end: hands what it writes to each of `streams` on to its sink
// until end of file on every one, after the child has exited too (what it wrote just before
// it exited may fill a large pipe; a process it left behind may still write); calls
// `limits.held` once, when it has run `heldAfter`, and `limits.tick` every `tickEvery`; kills
// it when it has run `limit`, and stops reading, with the call failed, when a stream is still
// open then. Gives the child's wait status, or the failure that ended the watch; a failure to
// read a pipe goes to `readFailure`. The child is reaped on every way out.
std::expected<int, Error> follow(pid_t pid, std::array<Stream, 2> streams,
                                 const ChildLimits& limits, std::optional<Error>& readFailure) {
    // Tells when the child has exited. Without one (an old kernel, no descriptor left), the
    // child is looked at every 50 ms.
    // (Through syscall: the C library's declaration of pidfd_open lacks C linkage.)
    UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto started = Clock::now();
    const bool bounded = limits.limit.count() > 0;
    const auto deadline = started + limits.limit;
    bool told = !limits.held || limits.heldAfter.count() <= 0;
    const auto heldAt = started + limits.heldAfter;
    const bool ticking = limits.tick && limits.tickEvery.count() > 0;
    auto nextTick = started + limits.tickEvery;
    const auto until = [](int timeout, Clock::time_point when) {
        const int left = millisecondsUntil(when);
        return timeout < 0 ? left : std::min(timeout, left);
    };
    std::optional<int> status;  // once the child has exited and been reaped
    const auto reap = [&] {
        if (!status) {
            ::kill(pid, SIGKILL);  // it is not left running unseen
            [[maybe_unused]] const auto reaped = waitFor(pid);
        }
    };
    try {
        for (;;) {
            int timeout = -1;
            if (bounded) {
                timeout = until(timeout, deadline);
            }
            if (!told) {
                timeout = until(timeout, heldAt);
            }
            if (ticking) {
                timeout = until(timeout, nextTick);
            }
            if (!status && !exitFd.valid()) {
                timeout = timeout < 0 ? 50 : std::min(timeout, 50);
            }
            std::array<pollfd, 4> ready{
                pollfd{streams[0].fd, POLLIN, 0}, pollfd{streams[1].fd, POLLIN, 0},
                pollfd{exitFd.get(), POLLIN, 0}, pollfd{limits.endOn, POLLIN, 0}};
            if (::poll(ready.data(), ready.size(), timeout) < 0 && errno != EINTR) {
                const Error failure = errnoError("poll", errno);
                reap();
                return std::unexpected(failure);
            }
            if (ready[3].revents != 0) {
                if (const int signo = takeSignal(limits.endOn); signo != 0) {
                    if (!status) {
                        endChild(pid, exitFd);
                    }
                    endBySignal(signo);
                }
            }
            if (!status) {
                bool exited = false;
                if (exitFd.valid()) {
                    exited = ready[2].revents != 0;
                } else {
                    siginfo_t info{};
                    exited = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             info.si_pid == pid;
                }
                if (exited) {
                    auto reaped = waitFor(pid);
                    if (!reaped) {
                        return std::unexpected(reaped.error());
                    }
                    status = *reaped;
                    exitFd.reset();
                }
            }
            for (std::size_t i = 0; i < streams.size(); ++i) {
                if (streams[i].open() && ready[i].revents != 0 &&
                    !drain(streams[i].fd, *streams[i].sink, readFailure)) {
                    streams[i].fd = -1;  // at its end: looked at no more
                }
            }
            if (status && !streams[0].open() && !streams[1].open()) {
                return *status;
            }
            if (!told && Clock::now() >= heldAt) {
                told = true;
                limits.held();
            }
            if (ticking && Clock::now() >= nextTick) {
                nextTick = Clock::now() + limits.tickEvery;
                limits.tick();
            }
            if (bounded && Clock::now() >= deadline) {
                if (status) {
                    // Exited, but what it wrote has not ended: the rest cannot be waited for.
                    return std::unexpected(
                        Error{"output still open after " + durationText(limits.limit), true});
                }
                // The manager's own work (a start job) goes on: ending its client cancels nothing.
                reap();
                return std::unexpected(Error{"no answer in " + durationText(limits.limit), true});
            }
        }
    } catch (...) {
        reap();  // whatever a sink or a held call threw, the child is reaped
        throw;
    }
}

// A pipe for one of the child's outputs: the read end non-blocking, the write end (the child's
// stream) left blocking.
std::expected<void, Error> openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errnoError("pipe", errno));
    }
    readEnd = UniqueFd(fds[0]);
    writeEnd = UniqueFd(fds[1]);
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
        const Error failure = errnoError("fcntl", errno);
        readEnd.reset();
        writeEnd.reset();
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

std::expected<std::string, Error> lookPathIn(std::string_view name, std::string_view path) {
    const std::string quoted = "exec: \"" + std::string(name) + "\": ";
    while (true) {
        const std::size_t colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        // An empty entry stands for the current directory.
        const std::string base = dir.empty() ? std::string(".") : std::string(dir);
        std::string candidate = base + "/" + std::string(name);
        if (isExecutableFile(candidate)) {
            if (base.front() != '/') {
                return std::unexpected(
                    Error{quoted + "cannot run executable found relative to current directory"});
            }
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        path.remove_prefix(colon + 1);
    }
    return std::unexpected(Error{quoted + "executable file not found in $PATH"});
}

std::expected<std::string, Error> lookPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || *path == '\0') {
        return std::unexpected(
            Error{"exec: \"" + std::string(name) + "\": executable file not found in $PATH"});
    }
    return lookPathIn(name, path);
}

std::expected<void, Error> runProgram(std::string_view name, std::span<const std::string_view> args,
                                      const OutputSink& sink, const ChildLimits& limits,
                                      const OutputSink& errors) {
    auto program = lookPath(name);
    if (!program) {
        return std::unexpected(program.error());
    }

    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.emplace_back(name);
    for (const auto arg : args) {
        storage.emplace_back(arg);
    }
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    // cppcheck-suppress constVariableReference ; execv takes char*, from a mutable string
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // The read and write ends of the pipes for stdout and stderr, where they are captured.
    std::array<UniqueFd, 2> readEnds;
    std::array<UniqueFd, 2> writeEnds;
    const std::array<const OutputSink*, 2> sinks{&sink, &errors};
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (*sinks[i]) {
            // Without a pipe for what it says on standard error, the child still runs.
            if (auto opened = openPipe(readEnds[i], writeEnds[i]); !opened && i == 0) {
                return opened;
            }
        }
    }

    pid_t pid = -1;
    {
        SpawnSetup setup;
        int rc = prepare(setup, writeEnds[0].get(), writeEnds[1].get());
        if (rc == 0) {
            rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), argv.data(),
                               environ);
        }
        if (rc != 0) {
            return std::unexpected(errnoError("fork/exec " + *program, rc));
        }
    }
    for (auto& end : writeEnds) {
        end.reset();
    }

    std::optional<Error> readFailure;
    const auto status =
        follow(pid, {Stream{readEnds[0].get(), &sink}, Stream{readEnds[1].get(), &errors}}, limits,
               readFailure);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (auto exited = describeStatus(*status); !exited) {
        return exited;
    }
    if (readFailure) {
        return std::unexpected(std::move(*readFailure));
    }
    return {};
}

}  // namespace quorvane
