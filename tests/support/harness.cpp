/*
 * Gives tests their scratch directories, file access, child processes and a fake systemctl whose
 * calls can be read back. A child is forked with its output sent to files, and callers read those
 * files after polling for its end, so no pipe has to be drained. The fake is steered by files in
 * its own directory, found through PATH and an environment variable. The probes for namespaces and
 * emulation run once per process and keep their answer.
 */
#include "harness.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qtest {

namespace fs = std::filesystem;

std::string scratchDir(const std::string& label) {
    static std::atomic<int> counter{0};
    // The process ID keeps test processes running side by side apart, the counter the calls within
    // one: label "a" in process 812 gives "a-812-0", then "a-812-1".
    const fs::path dir = fs::path(QTEST_SCRATCH) / (label + "-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(counter++));
    // Process IDs come round again, so an earlier run may have left a directory of this name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as empty, with no error; StandIn::calls counts on this
    // before the first call is recorded.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string& path) {
    std::error_code ignored;
    // The link itself is looked at, so a dangling symlink counts as existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

std::string quorvaneBinary() { return QTEST_QUORVANE; }
std::string standinBinary() { return QTEST_STANDIN; }

bool onCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string emulated() {
    static const std::string why = [] {
        // The kernel's view of this process's caught signals, against its own: an emulator
        // catches signals on the host for the program it runs, which never asked for them.
        const std::string status = readFile("/proc/self/status");
        // The leading newline ties the match to the start of a line; the 8 added below is the
        // length of this search text.
        const auto at = status.find("\nSigCgt:");
        if (at == std::string::npos) return std::string();
        const unsigned long long caught = std::strtoull(status.c_str() + at + 8, nullptr, 16);
        for (int signo = 1; signo < 32; ++signo) {
            struct sigaction action{};
            if (signo == SIGKILL || signo == SIGSTOP || ::sigaction(signo, nullptr, &action) != 0)
                continue;
            const bool own = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
            // Signal n is bit n-1 of the mask: SIGTERM, 15, is 0x4000.
            if (((caught >> (signo - 1)) & 1U) != 0 && !own) {
                return "the kernel shows a handler for " + std::string(sigabbrev_np(signo)) +
                       " that this process never installed";
            }
        }
        return std::string();
    }();
    return why;
}

bool enterLogNamespace(const std::string& logDir) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // The new namespace starts with the old one's propagation settings. Without this step, a
    // shared root would carry the bind mount below back to the host's /var/log.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount(logDir.c_str(), "/var/log", nullptr, MS_BIND, nullptr) == 0;
}

bool privateNamespacesAvailable() {
    static const bool available = [] {
        const std::string dir = scratchDir("ns-probe");
        // The attempt is made in a child because unshare would move the test process itself into
        // the new namespace.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!enterLogNamespace(dir)) ::_exit(1);
            ::_exit(exists("/var/log/probe") || ::creat("/var/log/probe", 0644) < 0 ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Seeing the child's file through the original path proves that the bind mount led to this
        // directory.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && exists(dir + "/probe");
    }();
    return available;
}

Process::Process(const std::string& dir, ProcessOptions options) {
    stdoutPath_ = options.stdoutPath.empty() ? dir + "/stdout" : options.stdoutPath;
    stderrPath_ = options.stderrPath.empty() ? dir + "/stderr" : options.stderrPath;
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An inherited variable that the options also set is left out, so that the child's
        // environment holds one entry for that name.
        if (!options.env.contains(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
    }
    for (const auto& [key, value] : options.env) envStore.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once envStore is complete, as a growing vector moves its strings.
    for (auto& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : options.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // With O_APPEND each write goes to the current end, so stdout and stderr may name the same
        // file without overwriting each other.
        const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        // The exit codes tell the failed step: 120 for these files, 121 for the namespace, 127 for
        // exec.
        if (out < 0 || err < 0 || in < 0) ::_exit(120);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // A descriptor numbered 2 or less is itself a standard stream and must stay open.
        if (in > 2) ::close(in);
        if (out > 2) ::close(out);
        if (err > 2) ::close(err);
        // A blocked signal mask survives exec, so it is emptied here whatever the forking thread
        // had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The output files are already open, so a path under /var/log still means the outer
        // directory.
        if (options.logDir && !enterLogNamespace(*options.logDir)) ::_exit(121);
        if (options.inChild) options.inChild();
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

Process::~Process() {
    // Once reaped, the process ID may belong to another process, so it must not be killed here.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

void Process::signal(int signo) const { ::kill(pid_, signo); }

bool Process::running() {
    if (reaped_) return false;
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    // This waitpid has collected the status, which can be had only once; the flag keeps later
    // calls from asking again.
    if (done == pid_) reaped_ = true;
    return !reaped_;
}

int Process::wait(std::chrono::milliseconds limit) {
    if (!waitUntil([this] { return !running(); }, limit)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        // After a timeout the stored status shows death by SIGKILL, which WIFSIGNALED tells from a
        // normal exit.
        reaped_ = true;
    }
    return status_;
}

std::string Process::out() const { return readFile(stdoutPath_); }
std::string Process::err() const { return readFile(stderrPath_); }

bool Process::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Quick at first, for what comes at once; then every 50 ms, so that a long wait (for a
    // tick) costs a busy machine little.
    auto pause = std::chrono::milliseconds(2);
    while (!predicate()) {
        // Asked once more, since the condition may have come true since the last look.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(pause);
        // The pauses run 2, 4, 8, 16, 32 and then 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

Finished runToEnd(const std::string& dir, ProcessOptions options, std::chrono::milliseconds limit) {
    Process process(dir, std::move(options));
    const int status = process.wait(limit);
    return {status, process.out(), process.err()};
}

StandIn::StandIn(const std::string& label) : dir_(scratchDir(label)) {
    fs::create_directories(binDir());
    fs::create_symlink(standinBinary(), binDir() + "/systemctl");
}

std::map<std::string, std::string> StandIn::env() const {
    return {{"PATH", binDir() + ":/usr/bin:/bin"}, {"QSTANDIN_DIR", dir_}};
}

void StandIn::scenario(const std::string& rules) const { writeFile(dir_ + "/scenario", rules); }
void StandIn::listing(const std::string& text) const { writeFile(dir_ + "/listing", text); }
void StandIn::loadedUnits(const std::string& text) const { writeFile(dir_ + "/units", text); }

void StandIn::activate() const {
    for (const auto& [key, value] : env()) ::setenv(key.c_str(), value.c_str(), 1);
}

std::vector<Call> StandIn::calls() const {
    std::vector<Call> calls;
    std::istringstream lines(readFile(dir_ + "/calls"));
    std::string line;
    while (std::getline(lines, line)) {
        // One call per line, in nine tab-separated columns. getline yields no cell after a final
        // tab, so a call without arguments gives eight, and the padding makes columns[8] valid.
        std::vector<std::string> columns;
        std::string column;
        std::istringstream cells(line);
        while (std::getline(cells, column, '\t')) columns.push_back(column);
        while (columns.size() < 9) columns.emplace_back();
        Call call{std::stoll(columns[0]),
                  static_cast<pid_t>(std::stoi(columns[1])),
                  {},
                  columns[3],
                  columns[4],
                  columns[5],
                  columns[6],
                  columns[7],
                  {}};
        std::istringstream fdList(columns[2]);
        for (std::string fd; std::getline(fdList, fd, ',');) call.fds.push_back(std::stoi(fd));
        std::istringstream argList(columns[8]);
        // Arguments are split at the byte 0x1f, so they may contain spaces and commas.
        for (std::string arg; std::getline(argList, arg, '\x1f');) call.args.push_back(arg);
        calls.push_back(std::move(call));
    }
    return calls;
}

long long monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The result is in nanoseconds: 2 s and 5 ns give 2000000005.
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::vector<std::string> eventMessages(const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )");
    std::vector<std::string> messages;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, stamp)) {
            messages.push_back(line.substr(match.length()));
        } else {
            // A malformed line keeps its place in the result, so that a comparison with the
            // expected messages shows it.
            messages.push_back("<not an event line: " + line + ">");
        }
    }
    return messages;
}

}  // namespace qtest
