#include "child.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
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

// Fills `setup` so the child starts clean; `captureFd` (or -1) becomes its stdout.
int prepare(SpawnSetup& setup, int captureFd) {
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
    if (captureFd >= 0) {
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, captureFd, STDOUT_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                                    0);
    } else {
        if (rc == 0)
            rc = ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                    0);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO);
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

// Hands what the child writes to the non-blocking `fd` on to `sink` until end of file or, once
// `pidFd` reports that the child has exited, until the pipe holds nothing more: a process the
// child left behind with the pipe open cannot keep the caller waiting. With no `pidFd` (-1,
// which poll passes over) it reads to end of file.
std::expected<void, Error> readUntilExit(int fd, int pidFd, const OutputSink& sink) {
    std::array<char, 65536> buffer;  // what a pipe holds
    for (;;) {
        std::array<pollfd, 2> ready{pollfd{fd, POLLIN, 0}, pollfd{pidFd, POLLIN, 0}};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errnoError("poll", errno));
        }
        // Checked before reading: what the child wrote before it exited is in the pipe by now.
        const bool exited = ready[1].revents != 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                continue;
            }
            if (n == 0) {
                return {};
            }
            if (errno == EAGAIN) {
                break;
            }
            if (errno != EINTR) {
                return std::unexpected(errnoError("read", errno));
            }
        }
        if (exited) {
            return {};
        }
    }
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
                                      const OutputSink& sink) {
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

    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (sink) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return std::unexpected(errnoError("pipe", errno));
        }
        readEnd = UniqueFd(fds[0]);
        writeEnd = UniqueFd(fds[1]);
        // Only this end: the child's standard output stays blocking.
        if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
            return std::unexpected(errnoError("fcntl", errno));
        }
    }

    pid_t pid = -1;
    {
        SpawnSetup setup;
        int rc = prepare(setup, writeEnd.get());
        if (rc == 0) {
            rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), argv.data(),
                               environ);
        }
        if (rc != 0) {
            return std::unexpected(errnoError("fork/exec " + *program, rc));
        }
    }
    writeEnd.reset();

    std::expected<void, Error> readResult;
    if (readEnd.valid()) {
        // Tells when the child has exited. Without one (an old kernel, no descriptor left) the
        // output is read to end of file.
        // (Through syscall: the C library's declaration of pidfd_open lacks C linkage.)
        const UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        try {
            readResult = readUntilExit(readEnd.get(), exitFd.get(), sink);
        } catch (...) {
            readEnd.reset();
            [[maybe_unused]] const auto reaped = waitFor(pid);  // waited for on every way out
            throw;
        }
        readEnd.reset();  // a child still writing now gets EPIPE instead of blocking us
    }
    const auto status = waitFor(pid);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (auto exited = describeStatus(*status); !exited) {
        return std::unexpected(exited.error());
    }
    if (!readResult) {
        return std::unexpected(readResult.error());
    }
    return {};
}

}  // namespace quorvane
