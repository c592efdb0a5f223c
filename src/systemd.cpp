#include "systemd.hpp"

#include "child.hpp"
#include "text.hpp"

#include <array>

namespace quorvane {

namespace {

constexpr std::string_view kSystemctl = "systemctl";

std::expected<std::string, Error> systemctl(std::span<const std::string_view> args, Output output) {
    return runProgram(kSystemctl, args, output);
}

// The raw output of `systemctl list-unit-files` for service units.
std::expected<std::string, Error> listing() {
    const std::array<std::string_view, 4> args{"list-unit-files", "--type=service", "--no-legend",
                                               "--no-pager"};
    return systemctl(args, Output::capture);
}

}  // namespace

bool isFailed(std::string_view unit) {
    const std::array<std::string_view, 3> args{"is-failed", "--quiet", unit};
    return systemctl(args, Output::discard).has_value();
}

bool isActive(std::string_view unit) {
    const std::array<std::string_view, 3> args{"is-active", "--quiet", unit};
    return systemctl(args, Output::discard).has_value();
}

std::expected<void, Error> restart(std::string_view unit) {
    const std::array<std::string_view, 2> args{"restart", unit};
    if (auto done = systemctl(args, Output::discard); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return {};
}

std::vector<std::string> parseListing(std::string_view output) {
    std::vector<std::string> names;
    forEachListedName(output, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

std::expected<std::vector<std::string>, Error> listAllServiceUnits() {
    auto output = listing();
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    return parseListing(*output);
}

std::expected<std::vector<std::string>, Error> listMatchingUnits(std::string_view pattern) {
    auto output = listing();
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    // Only the names that match are copied out of the listing.
    const Pattern compiled(pattern);
    std::vector<std::string> kept;
    forEachListedName(*output, [&](std::string_view name) {
        if (compiled.matches(name)) {
            kept.emplace_back(name);
        }
    });
    return kept;
}

}  // namespace quorvane
