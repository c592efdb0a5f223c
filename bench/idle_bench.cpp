// The shipped daemon at rest and under reloads, next to /bin/sleep.
//
//   quorvane_idle_bench [--seconds S] [--reloads N]
//
// Idle: `quorvane --daemon` with nothing to watch (the stand-in lists no units) for S seconds
// (default 300, five ticks): context switches and CPU time per tick, from /proc, against a
// /bin/sleep started alongside. Memory: Rss and Private_Dirty of the idle daemon and of
// /bin/sleep; then a second daemon on a tiny listing is reloaded N times (default 10,000),
// each SIGHUP answered by its reload line before the next is sent, and its Private_Dirty
// compared before and after. Each daemon runs in a private mount namespace with a scratch
// directory on /var/log, so its real log path never reaches the host's. Needs root.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kStandinDir = QBENCH_STANDIN_DIR;
const std::string kScratch = QBENCH_SCRATCH;
const std::string kQuorvane = QBENCH_QUORVANE;
constexpr double kTick = 60.0;  // the daemon's compiled-in period, in seconds

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quorvane_idle_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

std::string readFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The number after "key:" in a /proc file of "key: value" lines.
long long field(const std::string& text, const std::string& key) {
    const std::size_t at = ("\n" + text).find("\n" + key + ":");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

long long sigBlocked(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\nSigBlk:");
    return at == std::string::npos ? 0 : std::strtoll(status.c_str() + at + 8, nullptr, 16);
}

struct Snapshot {
    long long switches = 0;  // voluntary + nonvoluntary
    long long voluntary = 0;
    long long cpuTicks = 0;  // utime + stime, in clock ticks
    long long runNs = 0;     // time on the CPU, from schedstat
    long long rssKiB = 0;
    long long privateDirtyKiB = 0;
    std::chrono::steady_clock::time_point at;
};

Snapshot snapshot(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    Snapshot s;
    s.at = std::chrono::steady_clock::now();
    const std::string status = readFile(dir + "/status");
    s.voluntary = field(status, "voluntary_ctxt_switches");
    s.switches = s.voluntary + field(status, "nonvoluntary_ctxt_switches");
    // Fields 14 and 15 of stat, counted after the command name's closing parenthesis.
    const std::string stat = readFile(dir + "/stat");
    const char* p = std::strrchr(stat.c_str(), ')');
    if (p != nullptr) {
        std::vector<long long> fields;
        char* end = nullptr;
        p += 2;
        for (int i = 3; i <= 15 && *p != '\0'; ++i) {
            if (i == 3) {  // the state letter
                p += 2;
                continue;
            }
            fields.push_back(std::strtoll(p, &end, 10));
            p = end;
        }
        if (fields.size() >= 12) s.cpuTicks = fields[10] + fields[11];
    }
    s.runNs = std::strtoll(readFile(dir + "/schedstat").c_str(), nullptr, 10);
    const std::string rollup = readFile(dir + "/smaps_rollup");
    s.rssKiB = field(rollup, "Rss");
    s.privateDirtyKiB = field(rollup, "Private_Dirty");
    return s;
}

// Private memory of `pid` by mapping: for each mapped file or kind of anonymous memory
// ("[stack]", "[heap]", "[anon]"), its Private_Dirty and Anonymous in KiB. Anonymous counts the
// pages the process owns (written or copied on write); Private_Dirty also counts page-cache
// pages that are dirty (a file not yet written back, or on tmpfs), which the process does not
// own, so the two agree for a program on a disk once it is written back.
struct Mapping {
    std::string name;
    long long privateDirtyKiB = 0;
    long long anonymousKiB = 0;
};

std::vector<Mapping> privateMemory(pid_t pid) {
    std::vector<Mapping> mappings;
    const std::string smaps = readFile("/proc/" + std::to_string(pid) + "/smaps");
    Mapping* current = nullptr;
    std::size_t at = 0;
    while (at < smaps.size()) {
        const std::size_t end = std::min(smaps.find('\n', at), smaps.size());
        const std::string line = smaps.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const std::string first = line.substr(0, line.find(' '));
        if (!first.ends_with(':')) {
            // "start-end perms offset dev inode [name]": the name is what follows the fifth field.
            std::size_t pos = 0;
            for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
                pos = line.find(' ', pos);
                if (pos != std::string::npos) pos = line.find_first_not_of(' ', pos);
            }
            std::string name = pos == std::string::npos ? std::string() : line.substr(pos);
            if (name.empty()) name = "[anon]";
            const auto found = std::find_if(mappings.begin(), mappings.end(),
                                            [&](const Mapping& m) { return m.name == name; });
            current = found != mappings.end() ? &*found : &mappings.emplace_back(Mapping{name});
            continue;
        }
        if (current == nullptr) continue;
        if (line.rfind("Private_Dirty:", 0) == 0) {
            current->privateDirtyKiB += std::strtoll(line.c_str() + 14, nullptr, 10);
        } else if (line.rfind("Anonymous:", 0) == 0) {
            current->anonymousKiB += std::strtoll(line.c_str() + 10, nullptr, 10);
        }
    }
    std::erase_if(mappings,
                  [](const Mapping& m) { return m.privateDirtyKiB + m.anonymousKiB == 0; });
    std::sort(mappings.begin(), mappings.end(),
              [](const Mapping& a, const Mapping& b) { return a.anonymousKiB > b.anonymousKiB; });
    return mappings;
}

// Reads a daemon's standard output from `fd` up to and including its next reload line;
// `pending` keeps what has been read past it.
void awaitReloadLine(int fd, std::string& pending) {
    for (;;) {
        const std::size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            const bool isReload = pending.find("catalogue reloaded; watching ") < newline;
            pending.erase(0, newline + 1);
            if (isReload) return;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) die("daemon output ended");
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// A private mount namespace in which `logDir` is /var/log.
void enterLogNamespace(const std::string& logDir) {
    if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS) (run as root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private /");
    if (::mount(logDir.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0)
        die("bind mount /var/log");
}

// Starts `quorvane --daemon` with a listing of `lines` lines; its stdout goes to `outFd`.
pid_t startDaemon(const std::string& logDir, long lines, int outFd) {
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        enterLogNamespace(logDir);
        ::dup2(outFd, STDOUT_FILENO);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (kStandinDir + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(),
                 1);
        ::setenv("QBENCH_LINES", std::to_string(lines).c_str(), 1);
        ::execl(kQuorvane.c_str(), "quorvane", "--daemon", nullptr);
        ::_exit(127);
    }
    return pid;
}

// Waits until the daemon has its SIGHUP subscription: after that a SIGHUP means a reload.
// SIGHUP and SIGTERM blocked alone, that is: while it starts a child, posix_spawn blocks every
// signal for a moment.
void waitSubscribed(pid_t pid) {
    for (int i = 0; i < 10000; ++i) {
        if (sigBlocked(pid) == ((1LL << (SIGHUP - 1)) | (1LL << (SIGTERM - 1)))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    errno = ETIMEDOUT;
    die("daemon never subscribed to SIGHUP");
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

std::string logDirNamed(const std::string& name) {
    const std::string dir = kScratch + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    const int fd =
        ::open((dir + "/quorvane.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + dir + "/quorvane.log");
    ::close(fd);
    return dir;
}

void row(const std::string& what, const std::string& measured, const std::string& baseline,
         const std::string& ratio, const std::string& goal, bool met) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", what.c_str(), measured.c_str(),
                baseline.c_str(), ratio.c_str(), goal.c_str(), met ? "met" : "MISSED");
}

std::string format(const char* layout, double value) {
    char text[64];
    std::snprintf(text, sizeof text, layout, value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 300;
    long reloads = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--reloads") == 0)
            reloads = std::atol(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: quorvane_idle_bench [--seconds S] [--reloads N]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    // ---- idle ----
    const std::string idleDir = logDirNamed("idle");
    const int idleOut =
        ::open((idleDir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto started = std::chrono::steady_clock::now();
    const pid_t daemon = startDaemon(idleDir, 0, idleOut);
    ::close(idleOut);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "100000", nullptr);
        ::_exit(127);
    }
    waitSubscribed(daemon);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let both settle
    const Snapshot d0 = snapshot(daemon);
    const Snapshot s0 = snapshot(sleeper);
    // The reloads run on a second daemon within the idle window: a sleeping process's
    // counters do not move with the load around it.
    // ---- reloads ----
    const std::string reloadDir = logDirNamed("reload");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    const pid_t reloader = startDaemon(reloadDir, 20, fds[1]);
    ::close(fds[1]);
    waitSubscribed(reloader);
    std::string pending;
    const auto reload = [&] {
        ::kill(reloader, SIGHUP);
        awaitReloadLine(fds[0], pending);
    };
    reload();  // the first reload: every path a reload takes has been walked once
    const Snapshot r0 = snapshot(reloader);
    const auto reloadStart = std::chrono::steady_clock::now();
    for (long i = 0; i < reloads; ++i) reload();
    const double reloadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - reloadStart).count();
    const Snapshot r1 = snapshot(reloader);
    stop(reloader);
    ::close(fds[0]);
    std::this_thread::sleep_until(d0.at +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds)));
    const Snapshot d1 = snapshot(daemon);
    const Snapshot s1 = snapshot(sleeper);
    const bool idleAlive = alive(daemon);
    stop(daemon);

    // ---- private memory after a large listing ----
    // A daemon whose listing has 1,000 units, reloaded 30 times, then idle: what it keeps.
    // Written back first, so that a freshly built binary's pages count as the file's.
    const std::string memoryDir = logDirNamed("memory");
    int memoryFds[2];
    if (::pipe2(memoryFds, O_CLOEXEC) != 0) die("pipe2");
    const pid_t keeper = startDaemon(memoryDir, 1000, memoryFds[1]);
    ::close(memoryFds[1]);
    waitSubscribed(keeper);
    std::string keeperOut;
    for (int i = 0; i < 30; ++i) {
        ::kill(keeper, SIGHUP);
        awaitReloadLine(memoryFds[0], keeperOut);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::sync();
    const std::vector<Mapping> kept = privateMemory(keeper);
    const std::vector<Mapping> sleeperKept = privateMemory(sleeper);
    stop(keeper);
    ::close(memoryFds[0]);
    stop(sleeper);
    const auto sinceStart = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t - started).count();
    };
    const long ticks =
        static_cast<long>(sinceStart(d1.at) / kTick) - static_cast<long>(sinceStart(d0.at) / kTick);
    const double window = std::chrono::duration<double>(d1.at - d0.at).count();
    const long long switches = d1.switches - d0.switches;
    const long long sleepSwitches = s1.switches - s0.switches;
    const double cpuMs = static_cast<double>(d1.cpuTicks - d0.cpuTicks) * 1000.0 /
                         static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double runMs = static_cast<double>(d1.runNs - d0.runNs) / 1e6;
    const double sleepRunMs = static_cast<double>(s1.runNs - s0.runNs) / 1e6;

    std::printf(
        "\n| figure | measured | baseline (/bin/sleep) | ratio | goal | "
        "|\n|---|---|---|---|---|---|\n");
    if (ticks > 0) {
        const double perTick = static_cast<double>(switches) / static_cast<double>(ticks);
        row("idle " + format("%.0f", window) + " s (" + std::to_string(ticks) +
                " ticks): context switches per tick",
            format("%.2f", perTick),
            format("%.2f", static_cast<double>(sleepSwitches) / static_cast<double>(ticks)), "",
            "≤ 1", idleAlive && perTick <= 1.0);
        // A woken daemon on a busy machine can be preempted before it sleeps again: those
        // switches are the load's; the daemon's own are the voluntary ones.
        row("idle: of which voluntary, per tick",
            format("%.2f",
                   static_cast<double>(d1.voluntary - d0.voluntary) / static_cast<double>(ticks)),
            format("%.2f",
                   static_cast<double>(s1.voluntary - s0.voluntary) / static_cast<double>(ticks)),
            "", "≤ 1", idleAlive && d1.voluntary - d0.voluntary <= ticks);
        row("idle: CPU per tick, utime+stime (10 ms resolution)",
            format("%.3f ms", cpuMs / static_cast<double>(ticks)), "", "", "≤ 1 ms",
            idleAlive && cpuMs / static_cast<double>(ticks) <= 1.0);
        row("idle: CPU per tick, schedstat run time",
            format("%.3f ms", runMs / static_cast<double>(ticks)),
            format("%.3f ms", sleepRunMs / static_cast<double>(ticks)), "", "≤ 1 ms",
            idleAlive && runMs / static_cast<double>(ticks) <= 1.0);
    } else {
        // Shorter than a tick: the daemon must be alive and entirely still.
        row("idle " + format("%.1f", window) + " s (no tick): context switches, alive",
            std::to_string(switches) + (idleAlive ? ", alive" : ", DEAD"),
            std::to_string(sleepSwitches), "", "0, alive", idleAlive && switches == 0);
        row("idle: CPU (schedstat run time)", format("%.3f ms", runMs),
            format("%.3f ms", sleepRunMs), "", "0", idleAlive && runMs == 0);
    }
    row("idle: Private_Dirty", std::to_string(d1.privateDirtyKiB) + " KiB",
        std::to_string(s1.privateDirtyKiB) + " KiB",
        format("%.2f",
               static_cast<double>(d1.privateDirtyKiB) / static_cast<double>(s1.privateDirtyKiB)),
        "", true);
    const auto total = [](const std::vector<Mapping>& mappings, auto member) {
        long long sum = 0;
        for (const auto& m : mappings) sum += m.*member;
        return sum;
    };
    const long long keptKiB = total(kept, &Mapping::anonymousKiB);
    const long long sleeperKiB = total(sleeperKept, &Mapping::anonymousKiB);
    row("idle after a 1,000-unit listing and 30 reloads: private memory (Anonymous; "
        "Private_Dirty " +
            std::to_string(total(kept, &Mapping::privateDirtyKiB)) + " KiB)",
        std::to_string(keptKiB) + " KiB", std::to_string(sleeperKiB) + " KiB",
        format("%.2f", static_cast<double>(keptKiB) / static_cast<double>(sleeperKiB)), "≤ 200 KiB",
        keptKiB <= 200);
    for (const auto& m : kept) {
        row("  of which " + m.name + " (Private_Dirty " + std::to_string(m.privateDirtyKiB) +
                " KiB)",
            std::to_string(m.anonymousKiB) + " KiB", "", "", "", true);
    }
    row("idle: Rss", std::to_string(d1.rssKiB) + " KiB", std::to_string(s1.rssKiB) + " KiB",
        format("%.2f", static_cast<double>(d1.rssKiB) / static_cast<double>(s1.rssKiB)), "", true);

    const long long growth = r1.privateDirtyKiB - r0.privateDirtyKiB;
    row("Private_Dirty after 1 reload / after " + std::to_string(reloads) + " more (" +
            format("%.2f ms", reloadSeconds * 1e3 / static_cast<double>(reloads)) + " per reload)",
        std::to_string(r0.privateDirtyKiB) + " KiB / " + std::to_string(r1.privateDirtyKiB) +
            " KiB",
        "", "", "growth ≤ 8 KiB", growth <= 8);
    row("Rss after 1 reload / after " + std::to_string(reloads) + " more",
        std::to_string(r0.rssKiB) + " KiB / " + std::to_string(r1.rssKiB) + " KiB", "", "", "",
        true);
    std::fflush(stdout);
    return 0;
}
