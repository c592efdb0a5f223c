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
// no bound and calls nothing.
struct ChildLimits {
    std::chrono::milliseconds limit{};
    std::chrono::milliseconds heldAfter{};
    std::function<void()> held;
    std::chrono::milliseconds tickEvery{};
    std::function<void()> tick;
};

// Runs `name` (found through PATH) with `args`: stdin on /dev/null, stdout and stderr on
// /dev/null or, given a sink for them (`sink`, `errors`: when a pipe can be had for it), handed
// to it as it arrives until end of file or, once the child has exited, until the pipe holds no
// more; no other descriptor, an
// empty signal mask and default signal dispositions. Succeeds once the child has exited with
// status 0; otherwise the failure: start error, "exit status N", "signal: ...", or "no answer
// in 20 min" (noAnswer) for a child killed at its limit.
std::expected<void, Error> runProgram(std::string_view name, std::span<const std::string_view> args,
                                      const OutputSink& sink = nullptr,
                                      const ChildLimits& limits = {},
                                      const OutputSink& errors = nullptr);

}  // namespace quorvane
