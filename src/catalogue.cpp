#include "catalogue.hpp"

#include "systemd.hpp"

#include <algorithm>
#include <utility>

namespace quorvane {

namespace {

// The names of `found`, each unit once however many of its names were found: an alias
// (asked for the unit it names, one `systemctl show` each) is dropped when that unit is
// watched under its own name anywhere in the list, or under another of its aliases earlier
// on. An alias that cannot be resolved is kept, and repeats of one listed name stay repeats.
std::vector<std::string> eachUnitOnce(std::vector<UnitFile> found, const CallWatch& watch) {
    std::vector<std::string> ownNames;
    for (const auto& file : found) {
        if (!file.alias) {
            ownNames.push_back(file.name);
        }
    }
    const auto watchedByName = [&](const std::string& unit) {
        return std::find(ownNames.begin(), ownNames.end(), unit) != ownNames.end();
    };
    std::vector<std::pair<std::string, std::string>> keptAliases;  // (unit, alias)
    std::vector<std::string> watched;
    watched.reserve(found.size());
    for (auto& file : found) {
        if (file.alias) {
            if (const auto unit = unitIdOf(file.name, watch); unit && *unit != file.name) {
                const bool viaOtherAlias =
                    std::any_of(keptAliases.begin(), keptAliases.end(), [&](const auto& kept) {
                        return kept.first == *unit && kept.second != file.name;
                    });
                if (watchedByName(*unit) || viaOtherAlias) {
                    continue;
                }
                keptAliases.emplace_back(*unit, file.name);
            }
        }
        watched.push_back(std::move(file.name));
    }
    return watched;
}

}  // namespace

std::vector<std::string> resolveCatalogue(const CallWatch& watch) {
    std::vector<UnitFile> found;
    for (const std::string_view pattern : kCatalogue) {
        // Each pattern asks for a fresh listing; one that fails drops only this pattern.
        const std::size_t patternStart = found.size();
        if (auto files = listMatchingUnitFiles(pattern, watch)) {
            for (auto& file : *files) {
                found.push_back(std::move(file));
            }
        }
        if (pattern.find('@') == std::string_view::npos) {
            continue;
        }
        // A pattern for template instances also takes the instances the manager has loaded:
        // packages enable them through a ".wants/" link, which the unit-file listing never
        // shows. An instance the unit-file listing gave already is not counted twice; a
        // failing listing of loaded units adds nothing.
        if (auto instances = listLoadedInstances(pattern, watch)) {
            const auto given = [&, end = found.size()](const std::string& name) {
                const auto first = found.begin() + static_cast<std::ptrdiff_t>(patternStart);
                const auto last = found.begin() + static_cast<std::ptrdiff_t>(end);
                return std::any_of(first, last,
                                   [&](const UnitFile& file) { return file.name == name; });
            };
            for (auto& name : *instances) {
                if (!given(name)) {
                    found.push_back(UnitFile{std::move(name), false});
                }
            }
        }
    }
    return eachUnitOnce(std::move(found), watch);
}

}  // namespace quorvane
