#include "systemd.hpp"

#include "child.hpp"
#include "text.hpp"

#include <array>

namespace quorvane {

namespace {

constexpr std::string_view kSystemctl = "systemctl";
constexpr std::string_view kServiceSuffix = ".service";

std::expected<std::string, Error> systemctl(std::span<const std::string_view> args, Output output) {
    return runProgram(kSystemctl, args, output);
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
    while (!output.empty()) {
        const std::size_t newline = output.find('\n');
        const std::string_view line = output.substr(0, newline);
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);

        const std::string_view field = firstField(line);
        if (field.empty()) {
            continue;  // a blank line, or one of white space only
        }
        if (field.ends_with(kServiceSuffix)) {
            names.emplace_back(field.substr(0, field.size() - kServiceSuffix.size()));
        } else {
            names.emplace_back(field);
        }
    }
    return names;
}

std::expected<std::vector<std::string>, Error> listAllServiceUnits() {
    const std::array<std::string_view, 4> args{"list-unit-files", "--type=service", "--no-legend",
                                               "--no-pager"};
    auto output = systemctl(args, Output::capture);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    return parseListing(*output);
}

std::expected<std::vector<std::string>, Error> listMatchingUnits(std::string_view pattern) {
    auto all = listAllServiceUnits();
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }
    const Pattern compiled(pattern);
    std::vector<std::string> kept;
    for (auto& name : *all) {
        if (compiled.matches(name)) {
            kept.push_back(std::move(name));
        }
    }
    return kept;
}

}  // namespace quorvane
