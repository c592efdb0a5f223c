#include "systemd.hpp"

#include "child.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <new>
#include <optional>
#include <span>

namespace quorvane {

namespace {

constexpr std::string_view kSystemctl = "systemctl";

// What a call does, in words for the status ("restarting docker"); made only when needed.
using Doing = std::function<std::string()>;

// Runs systemctl with `args`, within `limit`, telling `watch` before it starts and while it
// runs, once when it has waited long and once more when such a call has ended; `sink` and
// `errors` as runProgram takes them.
std::expected<void, Error> systemctl(std::span<const std::string_view> args, const CallWatch& watch,
                                     std::chrono::milliseconds limit, const Doing& doing,
                                     const OutputSink& sink = nullptr,
                                     const OutputSink& errors = nullptr) {
    ChildLimits limits{limit, {}, {}, {}, {}, watch.endOn};
    if (watch.waiting) {
        watch.waiting(limit);
        limits.tickEvery = std::chrono::seconds(1);
        limits.tick = [&watch, limit] { watch.waiting(limit); };
    }
    bool told = false;
    if (watch.held) {
        limits.heldAfter = watch.heldAfter;
        limits.held = [&watch, &doing, &told, since = std::time(nullptr)] {
            told = true;
            try {
                watch.held(doing(), since);
            } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): the call goes on
            }
        };
    }
    auto done = runProgram(kSystemctl, args, sink, limits, errors);
    if (told && watch.ended) {
        watch.ended();
    }
    return done;
}

// A question about one unit: `systemctl VERB --quiet UNIT` exited 0; a call ended at its limit
// is that failure, any other failure a "no".
std::expected<bool, Error> ask(std::string_view verb, std::string_view unit,
                               const CallWatch& watch) {
    const std::array<std::string_view, 3> args{verb, "--quiet", unit};
    auto done =
        systemctl(args, watch, watch.queryLimit, [unit] { return "checking " + visible(unit); });
    if (!done && done.error().noAnswer) {
        return std::unexpected(std::move(done.error()));
    }
    return done.has_value();
}

// Runs systemctl with `args` and hands each line of its output, cut by a LineReader at
// kListingLineCap, to `visit` as the output arrives: never more than the cap of any line is held.
template <typename Visit>
std::expected<void, Error> visitLines(std::span<const std::string_view> args,
                                      const CallWatch& watch, const Doing& doing, Visit&& visit) {
    LineReader lines(kListingLineCap);
    auto done = systemctl(args, watch, watch.queryLimit, doing,
                          [&](std::string_view piece) { lines.feed(piece, visit); });
    if (!done) {
        return done;
    }
    lines.finish(visit);  // a last line without its newline
    return {};
}

// Receives a listed unit's name with the beginning of its line and whether that is the whole
// line, for a look at its other fields.
using ListingVisit = std::function<void(std::string_view name, std::string_view head, bool whole)>;

// Runs `systemctl list-unit-files` for service units and hands each listed name to `visit`.
std::expected<void, Error> visitListing(const CallWatch& watch, const ListingVisit& visit) {
    const std::array<std::string_view, 4> args{"list-unit-files", "--type=service", "--no-legend",
                                               "--no-pager"};
    const Doing doing = [] { return std::string("listing unit files"); };
    return visitLines(args, watch, doing, [&](std::string_view head, bool whole) {
        if (const auto name = listedName(head, whole)) {
            visit(*name, head, whole);
        }
    });
}

// Runs `systemctl list-units` for every service unit the manager has loaded, whatever its
// state, and hands each loaded unit's name to `visit`. The plain form puts no status mark in
// front of failed units, so the name is always the first field.
std::expected<void, Error> visitLoadedUnits(const CallWatch& watch, const ListingVisit& visit) {
    const std::array<std::string_view, 6> args{"list-units",  "--type=service", "--all",
                                               "--no-legend", "--no-pager",     "--plain"};
    const Doing doing = [] { return std::string("listing loaded units"); };
    return visitLines(args, watch, doing, [&](std::string_view head, bool whole) {
        if (const auto name = loadedName(head, whole)) {
            visit(*name, head, whole);
        }
    });
}

// The second field of a listing line, given its beginning `head` and whether that is the
// whole line; empty when there is none, and none when it may go on past `head`.
std::optional<std::string_view> secondField(std::string_view head, bool whole) {
    const std::string_view first = firstField(head);
    const std::size_t firstEnd =
        first.empty() ? 0 : static_cast<std::size_t>(first.data() - head.data()) + first.size();
    const std::string_view second = firstField(head.substr(firstEnd));
    if (!whole && !second.empty() && second.data() + second.size() == head.data() + head.size()) {
        return std::nullopt;
    }
    return second;
}

// Whether `name` is an instance of a template: "template@instance", neither part empty.
bool isInstanceName(std::string_view name) {
    const std::size_t at = name.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < name.size();
}

// The names `listing` hands on that `keep` accepts, in order: only those are copied out.
template <typename Listing, typename Keep>
std::expected<std::vector<std::string>, Error> keptNames(const Listing& listing, const Keep& keep) {
    std::vector<std::string> kept;
    auto done = listing([&](std::string_view name, std::string_view, bool) {
        if (keep(name)) {
            kept.emplace_back(name);
        }
    });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return kept;
}

// One listing, `list`, in which memory running out is that listing failing: like any other
// failure it drops only what asked for the listing.
template <typename List>
auto guarded(List&& list) -> decltype(list()) {
    try {
        return list();
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error{"out of memory"});  // short enough to need no allocation
    }
}

}  // namespace

std::expected<bool, Error> answerIsFailed(std::string_view unit, const CallWatch& watch) {
    return ask("is-failed", unit, watch);
}

std::expected<bool, Error> answerIsActive(std::string_view unit, const CallWatch& watch) {
    return ask("is-active", unit, watch);
}

bool isFailed(std::string_view unit, const CallWatch& watch) {
    return answerIsFailed(unit, watch).value_or(false);
}

bool isActive(std::string_view unit, const CallWatch& watch) {
    return answerIsActive(unit, watch).value_or(false);
}

std::expected<void, RestartFailure> restartSaying(std::string_view unit, const CallWatch& watch) {
    const std::array<std::string_view, 2> args{"restart", unit};
    // What it says is kept up to the cap, the rest read and let go, so that a long complaint
    // never holds the call up nor costs more memory than a short one.
    std::string said;
    auto done = systemctl(
        args, watch, watch.restartLimit, [unit] { return "restarting " + visible(unit); }, nullptr,
        [&said](std::string_view piece) {
            // One byte past the cap, so that a longer text is shown cut.
            const std::size_t room = said.size() > kSaidCap ? 0 : kSaidCap + 1 - said.size();
            said.append(piece.substr(0, room));
        });
    if (!done) {
        return std::unexpected(
            RestartFailure{std::move(done.error()), visibleLine(said, kSaidCap)});
    }
    return {};
}

std::expected<void, Error> restart(std::string_view unit, const CallWatch& watch) {
    auto done = restartSaying(unit, watch);
    if (!done) {
        return std::unexpected(std::move(done.error().error));
    }
    return {};
}

std::optional<std::string_view> listedName(std::string_view head, bool whole) {
    constexpr std::string_view serviceSuffix = ".service";
    std::string_view field = firstField(head);
    if (field.empty()) {
        return std::nullopt;  // a blank line, or one of white space only
    }
    if (!whole && field.data() + field.size() == head.data() + head.size()) {
        return std::nullopt;  // runs on past what was held: too long for a unit name
    }
    if (field.find('\0') != std::string_view::npos) {
        return std::nullopt;  // as an argument it would be cut there, naming another unit
    }
    if (field.ends_with(serviceSuffix)) {
        field.remove_suffix(serviceSuffix.size());
    }
    return field;
}

std::optional<std::string_view> loadedName(std::string_view head, bool whole) {
    const auto state = secondField(head, whole);
    if (!state || *state != "loaded") {
        return std::nullopt;  // blank, not found, masked, a bad setting, cut off, ...
    }
    return listedName(head, whole);
}

bool listedAsAlias(std::string_view head, bool whole) {
    const auto state = secondField(head, whole);
    return state && *state == "alias";
}

std::vector<std::string> parseListing(std::string_view output) {
    std::vector<std::string> names;
    forEachListedName(output, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

std::expected<std::vector<std::string>, Error> listAllServiceUnits(const CallWatch& watch) {
    return guarded([&] {
        return keptNames([&](const ListingVisit& visit) { return visitListing(watch, visit); },
                         [](std::string_view) { return true; });
    });
}

std::expected<std::vector<std::string>, Error> listMatchingUnits(std::string_view pattern,
                                                                 const CallWatch& watch) {
    auto files = listMatchingUnitFiles(pattern, watch);
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    return guarded([&]() -> std::expected<std::vector<std::string>, Error> {
        std::vector<std::string> names;
        names.reserve(files->size());
        for (auto& file : *files) {
            names.push_back(std::move(file.name));
        }
        return names;
    });
}

std::expected<std::vector<UnitFile>, Error> listMatchingUnitFiles(std::string_view pattern,
                                                                  const CallWatch& watch) {
    return guarded([pattern, &watch]() -> std::expected<std::vector<UnitFile>, Error> {
        const Pattern compiled(pattern);
        std::vector<UnitFile> kept;
        auto done =
            visitListing(watch, [&](std::string_view name, std::string_view head, bool whole) {
                if (compiled.matches(name)) {
                    kept.push_back(UnitFile{std::string(name), listedAsAlias(head, whole), {}});
                }
            });
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        return kept;
    });
}

std::expected<std::string, Error> unitIdOf(std::string_view name, const CallWatch& watch) {
    return guarded([name, &watch]() -> std::expected<std::string, Error> {
        const std::array<std::string_view, 4> args{"show", "--property=Id", "--value", name};
        std::optional<std::string> id;
        const Doing doing = [name] { return "looking up " + visible(name); };
        auto done = visitLines(args, watch, doing, [&](std::string_view head, bool whole) {
            if (!id) {
                if (const auto field = listedName(head, whole)) {
                    id.emplace(*field);
                }
            }
        });
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        if (!id) {
            return std::unexpected(Error{"no unit id"});
        }
        return std::move(*id);
    });
}

std::expected<std::vector<std::string>, Error> listLoadedInstances(std::string_view pattern,
                                                                   const CallWatch& watch) {
    return guarded([pattern, &watch] {
        const Pattern compiled(pattern);
        return keptNames(
            [&](const ListingVisit& visit) { return visitLoadedUnits(watch, visit); },
            [&](std::string_view name) { return isInstanceName(name) && compiled.matches(name); });
    });
}

}  // namespace quorvane
