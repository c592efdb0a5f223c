// Benchmarks of the watchdog's own cost, each against a baseline measured alongside it.
//
// Every benchmark is a pair: each step of an iteration runs the measured work and its
// baseline back to back, in alternating order, and timings are kept apart in the counters
// "measured" and "baseline" (seconds per iteration). Drift on a busy machine then hits both alike,
// and the ratio holds where absolute times do not. After the run a table of ratios and goals is
// printed; with repetitions every figure is the median over them.

#include "catalogue.hpp"
#include "systemd.hpp"
#include "text.hpp"
#include "watch.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const std::string kStandinDir = QBENCH_STANDIN_DIR;
const std::string kStandin = kStandinDir + "/systemctl";
const std::string kScratch = QBENCH_SCRATCH;
constexpr const char* kAwk = "/usr/bin/awk";
constexpr long kParseLines = 1'000'000;

void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

// The stand-in's listing size for the children started from now on.
void useListing(long lines) { ::setenv("QBENCH_LINES", std::to_string(lines).c_str(), 1); }

pid_t spawn(const char* path, char* const argv[], const posix_spawn_file_actions_t* actions) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, actions, nullptr, argv, environ) != 0) die("posix_spawn");
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("waitpid");
    return status;
}

// The baseline of a check: the same child, started and waited for with nothing around it.
void bareCheck(const std::string& unit) {
    char* argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("is-failed"),
                    const_cast<char*>("--quiet"), const_cast<char*>(unit.c_str()), nullptr};
    reap(spawn(kStandin.c_str(), argv, nullptr));
}

// The baseline of one listing: start it, read all it prints, wait for it. The loaded-units
// listing is the one a resolution makes for its template pattern (the stand-in prints nothing).
void bareListing(bool loadedUnits = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("systemctl"),
                    const_cast<char*>(loadedUnits ? "list-units" : "list-unit-files"),
                    const_cast<char*>("--type=service"),
                    const_cast<char*>("--no-legend"),
                    const_cast<char*>("--no-pager"),
                    nullptr};
    const pid_t pid = spawn(kStandin.c_str(), argv, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    static char buffer[1 << 16];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
    ::close(fds[0]);
    reap(pid);
}

// A listing of `lines` lines in a file, written by the stand-in itself.
std::string listingFile(long lines) {
    const std::string path = kScratch + "/listing-" + std::to_string(lines);
    if (::access(path.c_str(), R_OK) == 0) return path;
    useListing(lines);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("list-unit-files"), nullptr};
    reap(spawn(kStandin.c_str(), argv, &actions));
    ::posix_spawn_file_actions_destroy(&actions);
    return path;
}

std::string readFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open");
    char buffer[1 << 16];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs `measured(i)` and `baseline(i)` for every step i of an iteration, in alternating order.
template <typename Measured, typename Baseline>
void paired(benchmark::State& state, std::size_t steps, Measured measured, Baseline baseline) {
    using Clock = std::chrono::steady_clock;
    double inMeasured = 0;
    double inBaseline = 0;
    bool measuredFirst = true;
    for (auto _ : state) {
        double iteration = 0;
        for (std::size_t i = 0; i < steps; ++i) {
            const auto t0 = Clock::now();
            measuredFirst ? measured(i) : baseline(i);
            const auto t1 = Clock::now();
            measuredFirst ? baseline(i) : measured(i);
            const auto t2 = Clock::now();
            inMeasured += seconds(measuredFirst ? t1 - t0 : t2 - t1);
            inBaseline += seconds(measuredFirst ? t2 - t1 : t1 - t0);
            iteration += seconds(t2 - t0);
            measuredFirst = !measuredFirst;
        }
        state.SetIterationTime(iteration);
    }
    state.counters["measured"] = benchmark::Counter(inMeasured, benchmark::Counter::kAvgIterations);
    state.counters["baseline"] = benchmark::Counter(inBaseline, benchmark::Counter::kAvgIterations);
}

// A check pass over n healthy units against n bare spawns of the same child.
void Pass(benchmark::State& state) {
    std::vector<std::string> units;
    for (long i = 0; i < state.range(0); ++i) units.push_back("app-worker-" + std::to_string(i));
    quorvane::WatchSettings settings;
    settings.logPath = kScratch + "/quorvane.log";
    // Paired unit by unit: a pass is nothing but its checks in a row.
    paired(
        state, units.size(), [&](std::size_t i) { quorvane::checkOne(units[i], settings); },
        [&](std::size_t i) { bareCheck(units[i]); });
}

// A resolution over an n-line listing against fifteen bare listings of the same size and the
// one bare listing of loaded units.
void Resolve(benchmark::State& state) {
    useListing(state.range(0));
    std::size_t watched = 0;
    paired(
        state, 1, [&](std::size_t) { watched = quorvane::resolveCatalogue().size(); },
        [&](std::size_t) {
            for (std::size_t i = 0; i < quorvane::kCatalogue.size(); ++i) bareListing();
            bareListing(true);
        });
    state.counters["watched"] = static_cast<double>(watched);
}

// The listing parser and the matcher over a 1,000,000-line listing already in memory: every
// name checked against every catalogue pattern, as a resolution does, keeping the matches.
// Against awk printing the first fields of the same listing from its file, process and all.
void Parse(benchmark::State& state) {
    const std::string path = listingFile(state.range(0));
    const std::string listing = readFile(path);
    std::vector<quorvane::Pattern> patterns;
    for (const std::string_view pattern : quorvane::kCatalogue) patterns.emplace_back(pattern);
    std::size_t kept = 0;
    const auto ours = [&](std::size_t) {
        std::vector<std::string> matched;
        quorvane::forEachListedName(listing, [&](std::string_view name) {
            for (const auto& pattern : patterns) {
                if (pattern.matches(name)) matched.emplace_back(name);
            }
        });
        kept = matched.size();
        benchmark::DoNotOptimize(matched.data());
    };
    const auto awk = [&](std::size_t) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, path.c_str(), O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("awk"), const_cast<char*>("{print $1}"), nullptr};
        const int status = reap(spawn(kAwk, argv, &actions));
        ::posix_spawn_file_actions_destroy(&actions);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("awk");
    };
    paired(state, 1, ours, awk);
    state.counters["matched"] = static_cast<double>(kept);
}

BENCHMARK(Pass)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(Resolve)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(Parse)->Arg(kParseLines)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the table ----------------------------------------------------------------------------

struct Sample {
    double measured = 0;
    double baseline = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Whether a run has figures: not ended by an error. Google Benchmark 1.8 (Debian 13 has 1.9)
// replaced the flag error_occurred with the field skipped.
template <typename Run>
bool hasFigures(const Run& run) {
    if constexpr (requires { run.error_occurred; }) {
        return !run.error_occurred;
    } else {
        return static_cast<int>(run.skipped) == 0;  // NotSkipped
    }
}

// The console output as usual, and every repetition's figures kept for the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && hasFigures(run)) {
                auto name = run.run_name.str();
                name = name.substr(0, name.find("/manual_time"));
                samples_[name].push_back(
                    {run.counters.at("measured").value, run.counters.at("baseline").value});
                if (run.repetitions > 1) continue;  // the aggregates stand for them
            }
            shown.push_back(run);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printTable();
    }

private:
    struct Figure {
        double measured;
        double baseline;
        double ratio;  // median of the per-repetition ratios
        std::size_t repetitions;
    };

    [[nodiscard]] bool has(const std::string& name) const { return samples_.contains(name); }

    [[nodiscard]] Figure figure(const std::string& name) const {
        const auto& all = samples_.at(name);
        std::vector<double> m, b, r;
        for (const auto& s : all) {
            m.push_back(s.measured);
            b.push_back(s.baseline);
            r.push_back(s.measured / s.baseline);
        }
        return {median(m), median(b), median(r), all.size()};
    }

    // The median over repetitions of (measured - baseline) / items.
    [[nodiscard]] double ownPerItem(const std::string& name, long items) const {
        std::vector<double> own;
        for (const auto& sample : samples_.at(name)) {
            own.push_back((sample.measured - sample.baseline) / static_cast<double>(items));
        }
        return median(own);
    }

    static std::string formatted(const char* layout, double value) {
        char text[32];
        std::snprintf(text, sizeof text, layout, value);
        return text;
    }
    static std::string ms(double s) { return formatted("%.3f ms", s * 1e3); }
    static std::string us(double s) { return formatted("%.2f µs", s * 1e6); }
    static std::string ns(double s) { return formatted("%.1f ns", s * 1e9); }
    static std::string times(double ratio) { return formatted("%.3f", ratio); }

    static void row(const std::string& what, const std::string& measured,
                    const std::string& baseline, const std::string& ratio, const std::string& goal,
                    bool met) {
        std::printf("| %s | %s | %s | %s | %s | %s |\n", what.c_str(), measured.c_str(),
                    baseline.c_str(), ratio.c_str(), goal.c_str(), met ? "met" : "MISSED");
    }

    void printTable() const {
        std::printf(
            "\n| figure | measured | baseline | ratio | goal | |\n|---|---|---|---|---|---|\n");
        if (has("Pass/100")) {
            const Figure f = figure("Pass/100");
            row("check pass, 100 healthy units, vs 100 bare spawn+wait", ms(f.measured),
                ms(f.baseline), times(f.ratio), "≤ 1.05", f.ratio <= 1.05);
        }
        if (has("Resolve/1000")) {
            const Figure f = figure("Resolve/1000");
            row("resolution, 1,000-line listing, vs 16 bare spawn+read+wait", ms(f.measured),
                ms(f.baseline), times(f.ratio), "≤ 1.10", f.ratio <= 1.10);
        }
        const std::string parse = "Parse/" + std::to_string(kParseLines);
        if (has(parse)) {
            char awk[PATH_MAX] = "awk";
            if (::realpath(kAwk, awk) == nullptr) std::strcpy(awk, kAwk);
            const Figure f = figure(parse);
            row("parse+match (15 patterns), 1,000,000 lines in memory, vs " + std::string(awk) +
                    " '{print $1}'",
                ms(f.measured), ms(f.baseline), times(f.ratio), "< 1", f.ratio < 1.0);
        }
        // Growth of a pass: cost per unit at every size, the watchdog's and the baseline's.
        const std::vector<long> units{1, 10, 100, 1000};
        if (std::all_of(units.begin(), units.end(),
                        [&](long n) { return has("Pass/" + std::to_string(n)); })) {
            for (const long n : units) {
                const Figure f = figure("Pass/" + std::to_string(n));
                row("pass cost per unit, " + std::to_string(n) + " units", us(f.measured / n),
                    us(f.baseline / n), times(f.ratio), "", true);
            }
            const double first = figure("Pass/1").measured / 1;
            const double last = figure("Pass/1000").measured / 1000;
            const double spread = last / first;
            row("pass linearity: per-unit cost at 1,000 units / at 1 unit", times(spread), "", "",
                "within 1/1.5 .. 1.5", spread <= 1.5 && spread >= 1 / 1.5);
        }
        // Growth of a resolution: its sixteen children are a fixed cost the baseline pays too, so
        // the watchdog's own cost is measured minus baseline (per repetition, then the median),
        // and per line it must stay the same as listings grow.
        const std::vector<long> lines{10, 100, 1000, 10000, 100000};
        if (std::all_of(lines.begin(), lines.end(),
                        [&](long n) { return has("Resolve/" + std::to_string(n)); })) {
            for (const long n : lines) {
                const Figure f = figure("Resolve/" + std::to_string(n));
                row("resolution, " + std::to_string(n) + " lines (own cost " +
                        ns(ownPerItem("Resolve/" + std::to_string(n), n)) + " per line)",
                    ms(f.measured), ms(f.baseline), times(f.ratio), "", true);
            }
            const double spread =
                ownPerItem("Resolve/100000", 100000) / ownPerItem("Resolve/10000", 10000);
            row("resolution linearity: own cost per line at 100,000 lines / at 10,000",
                times(spread), "", "", "within 1/1.5 .. 1.5", spread <= 1.5 && spread >= 1 / 1.5);
        }
        std::size_t repetitions = 0;
        for (const auto& [name, all] : samples_) repetitions = std::max(repetitions, all.size());
        std::printf(
            "\n(medians over %zu repetitions; ratio = measured / baseline, per repetition)\n",
            repetitions);
        std::fflush(stdout);
    }

    std::map<std::string, std::vector<Sample>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    // The stand-in is the systemctl found first; awk is called by its path.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (kStandinDir + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
