// Child processes: a program found through PATH, started clean, always waited for.
#pragma once

#include "sys.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// The absolute path of `name` in the directories of `path` (a PATH value), in order; fails
// when none holds an executable regular file of that name or when the first that does is
// a relative directory.
std::expected<std::string, Error> lookPathIn(std::string_view name, std::string_view path);

// lookPathIn with this process's PATH; an unset PATH finds nothing.
std::expected<std::string, Error> lookPath(std::string_view name);

// Receives a child's standard output piece by piece, as it arrives.
using OutputSink = std::function<void(std::string_view)>;

// How long a child may run: `held` is called once when it has run `heldAfter`, `tick` every
// `tickEvery` while it runs, and it is killed when it has run `limit`. A zero duration sets
// no bound and calls nothing. `endOn`, unless -1, is a signalfd of the signals that end the
// process: when one arrives meanwhile, the child is ended (SIGTERM, and SIGKILL a second
// later) and reaped, and the process then ends by that signal.
struct ChildLimits {
    std::chrono::milliseconds limit{};
    std::chrono::milliseconds heldAfter{};
    std::function<void()> held;
    std::chrono::milliseconds tickEvery{};
    std::function<void()> tick;
    int endOn = -1;
};

// Runs `name` (found through PATH) with `args`: stdin on /dev/null, stdout and stderr on
// /dev/null or, given a sink for them (`sink`, `errors`: when a pipe can be had for it), handed
// to it as it arrives until end of file, after the child has exited too; no other descriptor,
// an empty signal mask and default signal dispositions. Succeeds once the child has exited
// with status 0 and its output has ended; otherwise the failure: start error, "exit status N",
// "signal: ...", "no answer in 20 min" (noAnswer) for a child killed at its limit, or "output
// still open after 20 min" (noAnswer) when a process it left behind held its output open.
std::expected<void, Error> runProgram(std::string_view name, std::span<const std::string_view> args,
                                      const OutputSink& sink = nullptr,
                                      const ChildLimits& limits = {},
                                      const OutputSink& errors = nullptr);

}  // namespace quorvane
