// Helpers for tests of the running watchdog: what /proc says about it, and its calls.
#pragma once

#include "harness.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace qtest {

inline std::string procStatusField(pid_t pid, const std::string& key) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

// Where `pid` is, for a wait on it that failed: its state, the kernel function it sleeps in and
// its system call, and its children's states.
inline std::string whereIs(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string children = readFile(proc + "/task/" + std::to_string(pid) + "/children");
    std::string text = "process " + std::to_string(pid) + ": " + procStatusField(pid, "State") +
                       ", in " + readFile(proc + "/wchan") + ", system call " +
                       readFile(proc + "/syscall");
    std::istringstream each(children);
    for (pid_t child = 0; each >> child;) {
        text += "; child " + std::to_string(child) + ": " + procStatusField(child, "State");
    }
    return text;
}

// Whether `pid` has taken SIGHUP over (blocked, to be read from a queue, or caught), as the
// kernel shows it: from then on a SIGHUP no longer ends it. Only for a daemon that cannot say
// so itself (READY=1 on a notification socket, see NotifyListener): under an emulator the
// kernel shows the emulator's mask and handlers. While a process starts a child, the C library
// blocks every signal for a moment; a mask that also holds SIGINT, which the daemon never
// blocks, is such a moment, not a subscription.
inline bool hangupTaken(pid_t pid) {
    const auto mask = [&](const std::string& key) {
        const std::string text = procStatusField(pid, key);
        return text.empty() ? 0ULL : std::strtoull(text.c_str(), nullptr, 16);
    };
    const auto bit = [](int signo) { return 1ULL << (signo - 1); };
    const unsigned long long blocked = mask("SigBlk");
    return ((blocked & bit(SIGHUP)) != 0 && (blocked & bit(SIGINT)) == 0) ||
           (mask("SigCgt") & bit(SIGHUP)) != 0;
}

// The open descriptors of `pid`, each with what it refers to ("pipe:[123]" numbers dropped,
// so that a descriptor reopened on a new object of the same kind compares equal).
inline std::map<int, std::string> openDescriptors(pid_t pid) {
    std::map<int, std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("pipe:[", 0) == 0 || target.rfind("socket:[", 0) == 0) {
            target.erase(target.find('['));
        }
        fds[std::stoi(entry.path().filename().string())] = target;
    }
    return fds;
}

// The descriptors that a process this one starts now inherits, by number: 0, 1 and 2, and
// this process's own that are not close-on-exec (a test runner's log, say).
inline std::set<int> inheritedDescriptors() {
    std::set<int> inherited{0, 1, 2};
    for (const auto& [fd, target] : openDescriptors(::getpid())) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.insert(fd);
    }
    return inherited;
}

// What `pid` opened itself: its descriptors but `inherited`, each by number with its kind
// ("pipe:", "socket:", "anon_inode:[timerfd]", or for a file its type: "regular file",
// "directory", "character device", ...), never a name another process may change.
inline std::map<int, std::string> openedDescriptors(pid_t pid, const std::set<int>& inherited) {
    std::map<int, std::string> opened;
    for (auto [fd, target] : openDescriptors(pid)) {
        if (inherited.contains(fd)) continue;
        if (target.starts_with('/')) {
            struct stat info{};
            const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            if (::stat(path.c_str(), &info) != 0) {
                target = "gone";
            } else if (S_ISREG(info.st_mode)) {
                target = "regular file";
            } else if (S_ISDIR(info.st_mode)) {
                target = "directory";
            } else if (S_ISCHR(info.st_mode)) {
                target = "character device";
            } else {
                target = "other file";
            }
        }
        opened[fd] = target;
    }
    return opened;
}

// openedDescriptors at a moment when `pid` is between calls (no child's pipe or pidfd, no
// notification socket open, none closed while it was looked at, which shows as "" or
// "gone"): a loop that is always busy passes through such moments; a descriptor that leaks
// stays. Waits at most `limit`, then gives the last look.
inline std::map<int, std::string> settledDescriptors(pid_t pid, const std::set<int>& inherited,
                                                     std::chrono::milliseconds limit) {
    std::map<int, std::string> fds;
    const auto between = [&] {
        fds = openedDescriptors(pid, inherited);
        return std::none_of(fds.begin(), fds.end(), [](const auto& fd) {
            return fd.second == "pipe:" || fd.second == "socket:" ||
                   fd.second == "anon_inode:[pidfd]" || fd.second.empty() || fd.second == "gone";
        });
    };
    Process::waitUntil(between, limit);
    return fds;
}

// Which of `inherited` `pid` no longer holds.
inline std::set<int> inheritedGone(pid_t pid, const std::set<int>& inherited) {
    const auto fds = openDescriptors(pid);
    std::set<int> gone;
    for (const int fd : inherited) {
        if (!fds.contains(fd)) gone.insert(fd);
    }
    return gone;
}

// What `pid` waits in when it is in poll or ppoll: how many descriptors, and the timeout in
// milliseconds (-1: none). poll's timeout is in /proc/PID/syscall; ppoll's (arm64 and riscv64
// have no poll, and the C library's poll uses it there) is read from the process's memory.
struct PollWait {
    unsigned long long descriptors;
    long long timeoutMs;
};
inline std::optional<PollWait> pollWait(pid_t pid) {
    std::istringstream call(readFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    std::string fds, count, third;
    if (!(call >> number >> fds >> count >> third)) return std::nullopt;
    const unsigned long long descriptors = std::strtoull(count.c_str(), nullptr, 16);
    const unsigned long long argument = std::strtoull(third.c_str(), nullptr, 16);
#ifdef SYS_poll
    if (number == SYS_poll) {
        const auto timeout = static_cast<int>(static_cast<unsigned int>(argument & 0xffffffffULL));
        return PollWait{descriptors, timeout < 0 ? -1 : timeout};
    }
#endif
    if (number != SYS_ppoll) return std::nullopt;
    if (argument == 0) return PollWait{descriptors, -1};
    if constexpr (sizeof(void*) != sizeof(long long)) {
        return std::nullopt;  // a 32-bit ppoll's timespec is not this program's
    } else {
        timespec timeout{};
        iovec local{&timeout, sizeof timeout};
        iovec remote{reinterpret_cast<void*>(argument), sizeof timeout};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) !=
            static_cast<ssize_t>(sizeof timeout)) {
            return std::nullopt;
        }
        return PollWait{descriptors, (static_cast<long long>(timeout.tv_sec) * 1000) +
                                         (timeout.tv_nsec / 1'000'000)};
    }
}

// Whether `pid` is in the watch loop's idle wait: a poll (or ppoll) on its three descriptors
// (the ticker, SIGHUP and SIGTERM; a call's poll has four) with no timeout, so that nothing it
// does after an event (a notification, a log line) is still under way.
inline bool idleInItsWait(pid_t pid) {
    const auto wait = pollWait(pid);
    return wait && wait->descriptors == 3 && wait->timeoutMs == -1;
}

// Whether `pid` holds a descriptor whose target starts with `prefix` ("anon_inode:[timerfd]").
inline bool holdsDescriptor(pid_t pid, const std::string& prefix) {
    for (const auto& [fd, target] : openDescriptors(pid)) {
        if (target.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// VmRSS in kB, or -1.
inline long residentKb(pid_t pid) {
    const std::string value = procStatusField(pid, "VmRSS");
    return value.empty() ? -1 : std::atol(value.c_str());
}

// Every process (zombies included) whose parent is `pid`, as "PID STATE".
inline std::vector<std::string> childrenOf(pid_t pid) {
    std::vector<std::string> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid) children.push_back(std::string(entry->d_name) + " " + state);
    }
    ::closedir(proc);
    return children;
}

// Context switches (voluntary and not) of all of `pid`'s threads so far.
inline long long contextSwitches(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string status = readFile(tasks + "/" + entry->d_name + "/status");
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                const auto at = status.find(key);
                if (at != std::string::npos)
                    total += std::atoll(status.c_str() + at + std::strlen(key));
            }
        }
        ::closedir(dir);
    }
    return total;
}

// Kills the processes the stand-in left behind (linger:, late:), however the test ends.
struct Lingering {
    explicit Lingering(const StandIn& from) : standIn(from) {}
    Lingering(const Lingering&) = delete;
    Lingering& operator=(const Lingering&) = delete;
    ~Lingering() {
        std::istringstream pids(readFile(standIn.dir() + "/lingering"));
        for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
    }
    const StandIn& standIn;
};

inline bool isVerb(const Call& call, std::string_view verb) {
    return !call.args.empty() && call.args.front() == verb;
}

inline std::vector<Call> callsOf(const std::vector<Call>& calls, std::string_view verb) {
    std::vector<Call> kept;
    for (const auto& call : calls) {
        if (isVerb(call, verb)) kept.push_back(call);
    }
    return kept;
}

inline std::size_t countVerb(const std::vector<Call>& calls, std::string_view verb) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return isVerb(c, verb); }));
}

// "verb unit" for each call, e.g. "is-failed nginx", "list-unit-files", "list-units".
inline std::vector<std::string> callNames(const std::vector<Call>& calls) {
    std::vector<std::string> names;
    for (const auto& call : calls) {
        if (call.args.empty()) {
            names.emplace_back("");
        } else if (call.args.front() == "list-unit-files" || call.args.front() == "list-units") {
            names.push_back(call.args.front());
        } else {
            names.push_back(call.args.front() + " " + call.args.back());
        }
    }
    return names;
}

// Waits until the stand-in has recorded at least `n` calls of `verb`.
inline bool waitCalls(const StandIn& standIn, std::string_view verb, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return Process::waitUntil([&] { return countVerb(standIn.calls(), verb) >= n; }, limit);
}

inline std::size_t countMessages(const std::string& text, std::string_view prefix) {
    const auto messages = eventMessages(text);
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [&](const std::string& m) { return m.starts_with(prefix); }));
}

// The calls of one resolution, as callNames gives them: one unit-file listing per catalogue
// pattern, and after that of the template pattern (the tenth) one listing of the loaded units.
inline std::vector<std::string> resolutionCalls() {
    std::vector<std::string> names(15, "list-unit-files");
    names.insert(names.begin() + 10, "list-units");
    return names;
}
inline constexpr std::size_t kCallsPerResolution = 16;

inline constexpr std::string_view kReloaded = "catalogue reloaded; watching ";

}  // namespace qtest
