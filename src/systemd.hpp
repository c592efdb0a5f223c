// The service manager, reached only through its command-line tool systemctl.
#pragma once

#include "sys.hpp"
#include "text.hpp"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The longest a restart may take: it waits for the unit's start, which the manager bounds by
// the unit's own start timeout. Past every finite one of the catalogue's Debian units
// (MariaDB's 900 s), so no start the manager would still allow is cut short; it ends the wait
// for one that the manager never ends (TimeoutStartSec=0, as docker's and PostgreSQL's have).
inline constexpr std::chrono::milliseconds kRestartLimit = std::chrono::minutes(20);

// The longest any other call may take: they only ask, and a loaded manager answers even a
// listing of thousands of unit files in seconds (systemctl gives up on one of its own requests
// after 25 s).
inline constexpr std::chrono::milliseconds kQueryLimit = std::chrono::minutes(2);

// After this long a call that still waits is reported as held.
inline constexpr std::chrono::milliseconds kHeldAfter = std::chrono::seconds(5);

// The limit of the rest of a resolution's listings once one of them had no answer: a manager
// that answers nothing then costs a start or a reload minutes, not sixteen full limits.
inline constexpr std::chrono::milliseconds kAfterNoAnswer = std::chrono::seconds(10);

// How the calls to systemctl are bounded, and who hears of one that waits long. A call that
// outlives its limit is ended (the manager's own work, such as a start job, goes on) and
// fails with "no answer in <limit>".
struct CallWatch {
    std::chrono::milliseconds restartLimit = kRestartLimit;
    std::chrono::milliseconds queryLimit = kQueryLimit;
    std::chrono::milliseconds heldAfter = kHeldAfter;
    std::chrono::milliseconds afterNoAnswer = kAfterNoAnswer;  // see kAfterNoAnswer
    // Told once of a call that has waited heldAfter: what it does ("restarting docker") and
    // when it started.
    std::function<void(const std::string& doing, std::time_t since)> held;
    // Told when a call that `held` was told of has ended.
    std::function<void()> ended;
    // Told before each call starts and every second while it runs, with the longest it may
    // take.
    std::function<void(std::chrono::milliseconds limit)> waiting;
    // A signalfd of the signals that end the daemon (-1: none): one arriving during a call ends
    // that call's child first (see ChildLimits).
    int endOn = -1;
};

// `systemctl is-failed --quiet UNIT` exited 0 (within the query limit).
bool isFailed(std::string_view unit, const CallWatch& watch = {});

// `systemctl is-active --quiet UNIT` exited 0 (within the query limit).
bool isActive(std::string_view unit, const CallWatch& watch = {});

// isFailed, with a call ended at its limit told apart from a "no": that failure (noAnswer).
std::expected<bool, Error> answerIsFailed(std::string_view unit, const CallWatch& watch = {});

// isActive, with a call ended at its limit told apart from a "no": that failure (noAnswer).
std::expected<bool, Error> answerIsActive(std::string_view unit, const CallWatch& watch = {});

// `systemctl restart UNIT`; the failure when it did not exit 0 within the restart limit.
std::expected<void, Error> restart(std::string_view unit, const CallWatch& watch = {});

// The most kept of what systemctl says on its standard error about a failed restart.
inline constexpr std::size_t kSaidCap = 1024;

// A failed restart: why, and what systemctl said on its standard error about it, as one line
// (visibleLine, at most kSaidCap bytes of it); empty when it said nothing.
struct RestartFailure {
    Error error;
    std::string said;
};

// restart, keeping what systemctl said when it failed.
std::expected<void, RestartFailure> restartSaying(std::string_view unit,
                                                  const CallWatch& watch = {});

// The most a listing line is held of: far above any unit name, which systemd keeps to 255
// bytes, so that an over-long line costs no more memory than a short one.
inline constexpr std::size_t kListingLineCap = 4096;

// The unit name a listing line starts with, given the line's beginning `head` and whether
// that is the whole line: its first field less a ".service" ending. None for a blank line, a
// field that may go on past `head`, or a field holding a NUL (no unit name can).
std::optional<std::string_view> listedName(std::string_view head, bool whole);

// Calls `visit` with each unit name in the output of `systemctl list-unit-files`, in order, as
// listedName finds them in lines cut at kListingLineCap. The names are views into `output`
// (or into a held last line), so nothing is copied for names that are not kept.
template <typename Visit>
void forEachListedName(std::string_view output, Visit&& visit) {
    LineReader lines(kListingLineCap);
    const auto line = [&](std::string_view head, bool whole) {
        if (const auto name = listedName(head, whole)) {
            visit(*name);
        }
    };
    lines.feed(output, line);
    lines.finish(line);
}

// The name of the unit a `systemctl list-units --plain` line shows as loaded, given the
// line's beginning `head` and whether that is the whole line: its name as listedName takes it,
// when the second field (the load state) is "loaded"; none otherwise.
std::optional<std::string_view> loadedName(std::string_view head, bool whole);

// The unit names in the output of `systemctl list-unit-files`, as forEachListedName finds them.
std::vector<std::string> parseListing(std::string_view output);

// The names of all installed service unit files, as the service manager lists them.
std::expected<std::vector<std::string>, Error> listAllServiceUnits(const CallWatch& watch = {});

// The names from a fresh listing that match `pattern` as a whole, in listing order.
std::expected<std::vector<std::string>, Error> listMatchingUnits(std::string_view pattern,
                                                                 const CallWatch& watch = {});

// A listed unit file: its name, and whether the listing shows it as an alias (second field
// "alias"), a link that names another unit; for an alias, that unit when it is known already.
struct UnitFile {
    std::string name;
    bool alias = false;
    std::string unit;
};

// Whether a `systemctl list-unit-files` line, given its beginning `head` and whether that is
// the whole line, shows an alias: its second field is exactly "alias".
bool listedAsAlias(std::string_view head, bool whole);

// listMatchingUnits, each name with whether its line shows an alias.
std::expected<std::vector<UnitFile>, Error> listMatchingUnitFiles(std::string_view pattern,
                                                                  const CallWatch& watch = {});

// The unit that `name` stands for, less ".service", from `systemctl show --property=Id
// --value NAME`: an alias gives the unit it links to. Fails when systemctl does or says nothing.
std::expected<std::string, Error> unitIdOf(std::string_view name, const CallWatch& watch = {});

// The template instances ("template@instance") the manager has loaded that match `pattern`,
// in the order of `systemctl list-units --type=service --all`. These include instances that
// are enabled only through a ".wants/" link, which the unit-file listing never shows.
std::expected<std::vector<std::string>, Error> listLoadedInstances(std::string_view pattern,
                                                                   const CallWatch& watch = {});

}  // namespace quorvane
