// What a running process holds, read from /proc: for soaks that check nothing accumulates.
#pragma once

#include "harness.hpp"

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace qtest {

// Open descriptors of `pid` and what each refers to ("pipe:[123]" numbers dropped, so that
// a descriptor reopened on a new object of the same kind compares equal).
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

// The process ids of the children of `pid`, zombies included, as the kernel lists them.
inline std::string childrenOf(pid_t pid) {
    const std::string id = std::to_string(pid);
    return readFile("/proc/" + id + "/task/" + id + "/children");
}

// A number field of /proc/PID/status in kB ("VmRSS"); -1 when absent.
inline long statusKb(pid_t pid, const std::string& key) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

// Whether `pid` holds a descriptor whose target starts with `prefix` ("anon_inode:[timerfd]").
inline bool holdsDescriptor(pid_t pid, const std::string& prefix) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace qtest
