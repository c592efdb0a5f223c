// Test harness: scratch directories, real processes, private mount namespaces, the stand-in.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qtest {

// A fresh, empty directory under the build tree (never /tmp), named after `label`.
std::string scratchDir(const std::string& label);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);

// The shipped binary and the stand-in systemctl, as built.
std::string quorvaneBinary();
std::string standinBinary();

// Whether this process may make a private mount namespace (root, unshare allowed). Tests
// that need one skip when it cannot be had, except under CI (CI=true), where they fail.
bool privateNamespacesAvailable();
#define QTEST_REQUIRE_NAMESPACES()                                                        \
    do {                                                                                  \
        if (!::qtest::privateNamespacesAvailable()) {                                     \
            if (::qtest::onCi()) FAIL() << "private mount namespaces are required on CI"; \
            GTEST_SKIP() << "private mount namespaces are not available here";            \
        }                                                                                 \
    } while (0)
bool onCi();

// Empty when this process runs natively; under an emulator (qemu-user, through binfmt_misc)
// why what the kernel shows of a process is the emulator's, not the program's: its signal
// handlers, mask and system calls in /proc/PID. Tests whose figure comes from there skip then.
std::string emulated();
#define QTEST_SKIP_UNDER_EMULATION(what)                                          \
    do {                                                                          \
        if (const std::string why = ::qtest::emulated(); !why.empty())            \
            GTEST_SKIP() << what << " cannot be seen under an emulator: " << why; \
    } while (0)

// In the calling (already forked) process: a private mount namespace in which `logDir` is
// bind-mounted on /var/log. Returns false with errno set on failure.
bool enterLogNamespace(const std::string& logDir);

struct ProcessOptions {
    std::vector<std::string> argv{};           // argv[0] is the program path
    std::map<std::string, std::string> env{};  // set in the child's environment
    std::optional<std::string> logDir{};       // run with this directory as /var/log
    std::function<void()> inChild{};           // runs in the child just before exec
    std::string stdoutPath{};                  // default: <dir>/stdout
    std::string stderrPath{};                  // default: <dir>/stderr
};

// A real child process whose stdout and stderr go to files.
class Process {
public:
    Process(const std::string& dir, ProcessOptions options);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();  // kills (SIGKILL) and reaps a process still running

    pid_t pid() const { return pid_; }
    void signal(int signo) const;
    // Waits for the process to end; the raw wait status. Kills it after `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool running();
    std::string out() const;
    std::string err() const;
    // Waits until `predicate` holds or `limit` passes; returns the predicate's last answer.
    static bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string stdoutPath_;
    std::string stderrPath_;
};

// Runs a program to its end; returns the wait status and its outputs.
struct Finished {
    int status;
    std::string out;
    std::string err;
};
Finished runToEnd(const std::string& dir, ProcessOptions options,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// One recorded call of the stand-in systemctl.
struct Call {
    long long monotonicNs;
    pid_t pid;
    std::vector<int> fds;
    std::string fd0, fd1, fd2;
    std::string sigBlocked, sigIgnored;
    std::vector<std::string> args;
};

// A directory holding the stand-in as `bin/systemctl`, its scenario and its call record.
class StandIn {
public:
    explicit StandIn(const std::string& label);
    const std::string& dir() const { return dir_; }
    std::string binDir() const { return dir_ + "/bin"; }
    // The PATH and QSTANDIN_DIR that make a child use this stand-in.
    std::map<std::string, std::string> env() const;
    void scenario(const std::string& rules) const;
    void listing(const std::string& text) const;
    void loadedUnits(const std::string& text) const;  // the answer to list-units
    std::vector<Call> calls() const;
    // Sets PATH and QSTANDIN_DIR in this process (for in-process tests).
    void activate() const;

private:
    std::string dir_;
};

// Milliseconds since an arbitrary start, on the same clock the stand-in records.
long long monotonicNs();

// Event lines: each must be "YYYY-MM-DDTHH:MM:SSZ message"; returns the messages.
std::vector<std::string> eventMessages(const std::string& text);

}  // namespace qtest
