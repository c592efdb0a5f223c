// The service manager, reached only through its command-line tool systemctl.
#pragma once

#include "sys.hpp"
#include "text.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// `systemctl is-failed --quiet UNIT` exited 0.
bool isFailed(std::string_view unit);

// `systemctl is-active --quiet UNIT` exited 0.
bool isActive(std::string_view unit);

// `systemctl restart UNIT`; the failure when it did not exit 0.
std::expected<void, Error> restart(std::string_view unit);

// Calls `visit` with each unit name in the output of `systemctl list-unit-files`: the first
// field of every non-blank line, without a ".service" ending, in order. The names are views
// into `output`, so nothing is copied for names that are not kept.
template <typename Visit>
void forEachListedName(std::string_view output, Visit&& visit) {
    constexpr std::string_view serviceSuffix = ".service";
    while (!output.empty()) {
        const std::size_t newline = output.find('\n');
        const std::string_view line = output.substr(0, newline);
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);

        std::string_view field = firstField(line);
        if (field.empty()) {
            continue;  // a blank line, or one of white space only
        }
        if (field.ends_with(serviceSuffix)) {
            field.remove_suffix(serviceSuffix.size());
        }
        visit(field);
    }
}

// Calls `visit` with the name of each unit the output of `systemctl list-units --plain` shows
// as loaded: the first field, without a ".service" ending, of every line whose second field
// (the load state) is "loaded", in order; other lines are passed over.
template <typename Visit>
void forEachLoadedName(std::string_view output, Visit&& visit) {
    constexpr std::string_view serviceSuffix = ".service";
    while (!output.empty()) {
        const std::size_t newline = output.find('\n');
        const std::string_view line = output.substr(0, newline);
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);

        std::string_view name = firstField(line);
        const std::size_t nameEnd = name.empty() ? 0 : name.data() - line.data() + name.size();
        if (name.empty() || firstField(line.substr(nameEnd)) != "loaded") {
            continue;  // blank, not found, masked, a bad setting, ...
        }
        if (name.ends_with(serviceSuffix)) {
            name.remove_suffix(serviceSuffix.size());
        }
        visit(name);
    }
}

// The unit names in the output of `systemctl list-unit-files`, as forEachListedName finds them.
std::vector<std::string> parseListing(std::string_view output);

// The names of all installed service unit files, as the service manager lists them.
std::expected<std::vector<std::string>, Error> listAllServiceUnits();

// The names from a fresh listing that match `pattern` as a whole, in listing order.
std::expected<std::vector<std::string>, Error> listMatchingUnits(std::string_view pattern);

// The template instances ("template@instance") the manager has loaded that match `pattern`,
// in the order of `systemctl list-units --type=service --all`. These include instances that
// are enabled only through a ".wants/" link, which the unit-file listing never shows.
std::expected<std::vector<std::string>, Error> listLoadedInstances(std::string_view pattern);

}  // namespace quorvane
