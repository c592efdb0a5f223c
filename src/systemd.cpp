#include "systemd.hpp"

#include "child.hpp"
#include "text.hpp"

#include <array>
#include <functional>

namespace quorvane {

namespace {

constexpr std::string_view kSystemctl = "systemctl";

std::expected<void, Error> systemctl(std::span<const std::string_view> args) {
    return runProgram(kSystemctl, args);
}

// Runs `systemctl` with `args` and hands its output to `visitLines` as it arrives, always as
// a run of whole lines: only an unfinished last line is held, never the whole output.
std::expected<void, Error> visitOutputLines(
    std::span<const std::string_view> args,
    const std::function<void(std::string_view)>& visitLines) {
    std::string unfinished;
    auto done = runProgram(kSystemctl, args, [&](std::string_view piece) {
        const std::size_t lastNewline = piece.rfind('\n');
        if (lastNewline == std::string_view::npos) {
            unfinished.append(piece);
            return;
        }
        if (unfinished.empty()) {
            visitLines(piece.substr(0, lastNewline + 1));
        } else {
            unfinished.append(piece.substr(0, lastNewline + 1));
            visitLines(unfinished);
        }
        unfinished.assign(piece.substr(lastNewline + 1));
    });
    if (!done) {
        return done;
    }
    visitLines(unfinished);  // a last line without its newline
    return {};
}

// Runs `systemctl list-unit-files` for service units and hands each listed name to `visit`.
std::expected<void, Error> visitListing(const std::function<void(std::string_view)>& visit) {
    const std::array<std::string_view, 4> args{"list-unit-files", "--type=service", "--no-legend",
                                               "--no-pager"};
    return visitOutputLines(args, [&](std::string_view lines) { forEachListedName(lines, visit); });
}

// Runs `systemctl list-units` for every service unit the manager has loaded, whatever its
// state, and hands each loaded unit's name to `visit`. The plain form puts no status mark in
// front of failed units, so the name is always the first field.
std::expected<void, Error> visitLoadedUnits(const std::function<void(std::string_view)>& visit) {
    const std::array<std::string_view, 6> args{"list-units",  "--type=service", "--all",
                                               "--no-legend", "--no-pager",     "--plain"};
    return visitOutputLines(args, [&](std::string_view lines) { forEachLoadedName(lines, visit); });
}

// Whether `name` is an instance of a template: "template@instance", neither part empty.
bool isInstanceName(std::string_view name) {
    const std::size_t at = name.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < name.size();
}

}  // namespace

bool isFailed(std::string_view unit) {
    const std::array<std::string_view, 3> args{"is-failed", "--quiet", unit};
    return systemctl(args).has_value();
}

bool isActive(std::string_view unit) {
    const std::array<std::string_view, 3> args{"is-active", "--quiet", unit};
    return systemctl(args).has_value();
}

std::expected<void, Error> restart(std::string_view unit) {
    const std::array<std::string_view, 2> args{"restart", unit};
    return systemctl(args);
}

std::vector<std::string> parseListing(std::string_view output) {
    std::vector<std::string> names;
    forEachListedName(output, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

std::expected<std::vector<std::string>, Error> listAllServiceUnits() {
    std::vector<std::string> names;
    if (auto done = visitListing([&](std::string_view name) { names.emplace_back(name); }); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return names;
}

std::expected<std::vector<std::string>, Error> listMatchingUnits(std::string_view pattern) {
    // Only the names that match are copied out of the listing.
    const Pattern compiled(pattern);
    std::vector<std::string> kept;
    auto done = visitListing([&](std::string_view name) {
        if (compiled.matches(name)) {
            kept.emplace_back(name);
        }
    });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return kept;
}

std::expected<std::vector<std::string>, Error> listLoadedInstances(std::string_view pattern) {
    const Pattern compiled(pattern);
    std::vector<std::string> kept;
    auto done = visitLoadedUnits([&](std::string_view name) {
        if (isInstanceName(name) && compiled.matches(name)) {
            kept.emplace_back(name);
        }
    });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return kept;
}

}  // namespace quorvane
