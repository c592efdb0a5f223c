// A scripted stand-in for systemctl, for tests. It answers from a scenario file and records
// every call, with what the calling process handed it, so tests can check both sides.
//
// Environment: QSTANDIN_DIR names a directory holding
//   scenario  lines "VERB UNIT STEP[,STEP...]": the first call of VERB for UNIT ("*" matches
//             any unit) takes the first STEP, the next call the next one, the last repeats.
//             A STEP is actions joined by '+': exit:N, kill:SIGNO, sleep:MS, cat:FILE (copy
//             FILE to stdout), stderr:BYTES (write that many bytes to stderr), caterr:FILE
//             (copy FILE to stderr),
//             repeat:N:FILE (FILE to stdout N times, without holding more than FILE once),
//             linger:MS (leave a process behind that holds stdout open for MS ms; its pid is
//             appended to the file "lingering"), late:MS:FILE (the same, which then writes
//             FILE to stdout before it ends), pipe:BYTES (make the pipe on stdout hold that
//             many bytes, F_SETPIPE_SZ; exit 98 when it cannot).
//             With no rule: list-unit-files prints the file "listing" if present,
//             list-units the file "units" if present or nothing (a manager with no template
//             instance loaded), and any other call exits 1.
//   calls     appended, one line per call, tab-separated: monotonic ns, pid, the descriptors
//             it was handed (comma-separated, below), targets of 0, 1 and 2, SigBlk, SigIgn,
//             then the arguments separated by 0x1f.
// The descriptors it was handed are 0, 1 and 2 when open, and any other that shares its open
// file (kcmp KCMP_FILE) with a descriptor of the process that started it, or with this
// program's own 0, 1 or 2: those are all a parent can leak. A descriptor that this program's
// own start opened is none of them (a library preloaded into every process, as libfaketime is
// in a reproducibility build, opens one of its own in each); where kcmp cannot tell, every
// open descriptor counts.
// Calls are counted in files "count.VERB.UNIT" in the same directory.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/kcmp.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

std::string dir;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFully(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string statusField(const std::string& status, const std::string& key) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "?";
}

std::string link(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string("closed") : std::string(buffer, static_cast<std::size_t>(n));
}

// The descriptors open in /proc/PID/fd, but for `skip`.
std::vector<int> openDescriptors(const std::string& pid, int skip = -1) {
    std::vector<int> fds;
    if (DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str())) {
        const int own = ::dirfd(d);
        while (dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own && fd != skip) fds.push_back(fd);
        }
        ::closedir(d);
    }
    return fds;
}

// 0 when descriptor `fd` of this process and `theirs` of process `pid` share one open file, 1
// when they do not (or `theirs` was closed meanwhile: the parent closes its ends of the pipes
// it handed over), -1 when the kernel cannot tell.
int sameFile(pid_t pid, int fd, int theirs) {
    const long answer = ::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, fd, theirs);
    if (answer < 0) return errno == EBADF ? 1 : -1;
    return answer == 0 ? 0 : 1;
}

// Of the descriptors `fds` (this process's, all open), those that the parent handed over.
std::vector<int> handedOver(const std::vector<int>& fds) {
    const pid_t parent = ::getppid();
    const std::vector<int> theirs = openDescriptors(std::to_string(parent));
    std::vector<int> handed;
    for (const int fd : fds) {
        bool shared = fd <= STDERR_FILENO;
        for (const int other : theirs) {
            if (shared) break;
            shared = sameFile(parent, fd, other) <= 0;
        }
        for (int standard = STDIN_FILENO; !shared && standard <= STDERR_FILENO; ++standard) {
            const bool open = std::find(fds.begin(), fds.end(), standard) != fds.end();
            shared = open && sameFile(::getpid(), fd, standard) <= 0;
        }
        if (theirs.empty()) shared = true;  // the parent's cannot be read: count them all
        if (shared) handed.push_back(fd);
    }
    return handed;
}

void record(int argc, char** argv) {
    // Descriptors first, before this program opens anything of its own.
    std::vector<int> fds = handedOver(openDescriptors("self"));
    std::string line;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    line += std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    line += '\t' + std::to_string(::getpid()) + '\t';
    std::sort(fds.begin(), fds.end());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        line += (i ? "," : "") + std::to_string(fds[i]);
    }
    for (int fd = 0; fd < 3; ++fd) {
        line += '\t' + link("/proc/self/fd/" + std::to_string(fd));
    }
    const std::string status = readFile("/proc/self/status");
    line += '\t' + statusField(status, "SigBlk") + '\t' + statusField(status, "SigIgn") + '\t';
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? "\x1f" : "") + std::string(argv[i]);
    }
    line += '\n';
    const int out =
        ::open((dir + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
        writeFully(out, line);
        ::close(out);
    }
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    return parts;
}

// The step for this call of VERB on UNIT, or "" when no rule applies.
std::string stepFor(const std::string& verb, const std::string& unit) {
    std::istringstream lines(readFile(dir + "/scenario"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string ruleVerb, ruleUnit, steps;
        if (!(words >> ruleVerb >> ruleUnit >> steps)) continue;
        if (ruleVerb != verb || (ruleUnit != "*" && ruleUnit != unit)) continue;
        std::string key = verb + "." + unit;
        for (char& c : key) {
            if (c == '/') c = '_';
        }
        const std::string counter = dir + "/count." + key;
        const int seen = std::atoi(readFile(counter).c_str());
        std::ofstream(counter, std::ios::trunc) << seen + 1;
        const auto list = split(steps, ',');
        return list[std::min<std::size_t>(static_cast<std::size_t>(seen), list.size() - 1)];
    }
    return "";
}

int perform(const std::string& step) {
    int code = 0;
    for (const auto& action : split(step, '+')) {
        const auto colon = action.find(':');
        const std::string kind = action.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
        if (kind == "exit") {
            code = std::atoi(value.c_str());
        } else if (kind == "kill") {
            ::signal(std::atoi(value.c_str()), SIG_DFL);
            ::kill(::getpid(), std::atoi(value.c_str()));
            ::pause();
        } else if (kind == "sleep") {
            const long ms = std::atol(value.c_str());
            timespec length{ms / 1000, (ms % 1000) * 1000000L};
            while (::nanosleep(&length, &length) != 0 && errno == EINTR) {
            }
        } else if (kind == "cat") {
            writeFully(STDOUT_FILENO, readFile(value[0] == '/' ? value : dir + "/" + value));
        } else if (kind == "repeat") {
            const auto colon2 = value.find(':');
            const std::string name = value.substr(colon2 + 1);
            const std::string text = readFile(name[0] == '/' ? name : dir + "/" + name);
            for (long n = std::atol(value.c_str()); n > 0; --n) writeFully(STDOUT_FILENO, text);
        } else if (kind == "linger" || kind == "late") {
            const pid_t child = ::fork();
            if (child == 0) {
                const long ms = std::atol(value.c_str());
                timespec length{ms / 1000, (ms % 1000) * 1000000L};
                while (::nanosleep(&length, &length) != 0 && errno == EINTR) {
                }
                if (kind == "late") {
                    const std::string name = value.substr(value.find(':') + 1);
                    writeFully(STDOUT_FILENO, readFile(name[0] == '/' ? name : dir + "/" + name));
                }
                ::_exit(0);
            }
            const int out = ::open((dir + "/lingering").c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (out >= 0) {
                writeFully(out, std::to_string(child) + "\n");
                ::close(out);
            }
        } else if (kind == "pipe") {
            if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, std::atoi(value.c_str())) < 0) return 98;
        } else if (kind == "caterr") {
            writeFully(STDERR_FILENO, readFile(value[0] == '/' ? value : dir + "/" + value));
        } else if (kind == "stderr") {
            writeFully(STDERR_FILENO, std::string(std::strtoul(value.c_str(), nullptr, 10), 'e'));
        }
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const char* where = std::getenv("QSTANDIN_DIR");
    if (where == nullptr) {
        return 99;
    }
    dir = where;
    record(argc, argv);
    const std::string verb = argc > 1 ? argv[1] : "";
    const std::string unit = argc > 1 ? argv[argc - 1] : "";
    std::string step = stepFor(verb, unit);
    if (step.empty() && verb == "list-unit-files" &&
        ::access((dir + "/listing").c_str(), R_OK) == 0) {
        step = "cat:listing+exit:0";
    }
    if (step.empty() && verb == "list-units") {
        step = ::access((dir + "/units").c_str(), R_OK) == 0 ? "cat:units+exit:0" : "exit:0";
    }
    if (step.empty()) {
        step = "exit:1";
    }
    return perform(step);
}
