#include "catalogue.hpp"

#include "systemd.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvane {

namespace {

// `found` as the watched list, each unit once however many of its names were found: an alias
// (asked for the unit it names, one `systemctl show` each, unless that is known already) is
// dropped when that unit is watched under its own name anywhere in the list, or under another
// of its aliases earlier on. An alias that cannot be resolved is kept, and repeats of one
// listed name stay repeats. The aliases kept are noted with their units.
void eachUnitOnce(std::vector<UnitFile> found, const CallWatch& watch, Resolution& resolution) {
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
    auto& watched = resolution.watched;
    watched.reserve(found.size());
    for (auto& file : found) {
        if (file.alias) {
            std::string unit = std::move(file.unit);
            if (unit.empty()) {
                unit = unitIdOf(file.name, watch).value_or("");
            }
            if (!unit.empty() && unit != file.name) {
                const bool viaOtherAlias =
                    std::any_of(keptAliases.begin(), keptAliases.end(), [&](const auto& kept) {
                        return kept.first == unit && kept.second != file.name;
                    });
                if (watchedByName(unit) || viaOtherAlias) {
                    continue;
                }
                keptAliases.emplace_back(unit, file.name);
            }
            resolution.aliases.push_back(WatchedAlias{file.name, std::move(unit)});
        }
        watched.push_back(std::move(file.name));
    }
}

}  // namespace

Resolution resolveCatalogueKeeping(const Resolution& previous, const CallWatch& watch) {
    Resolution resolution;
    CallWatch calls = watch;
    // A listing ended at its limit: the manager answers nothing now, and the rest of the
    // resolution asks it only briefly.
    const auto note = [&](const std::string& listing, const std::string_view pattern, Error error,
                          std::vector<ListingFailure*>& failed) {
        if (error.noAnswer) {
            calls.queryLimit = std::min(calls.queryLimit, calls.afterNoAnswer);
        }
        resolution.failures.push_back(ListingFailure{
            listing + " for \"" + std::string(pattern) + "\"", std::move(error), {}});
        failed.push_back(&resolution.failures.back());
    };
    resolution.failures.reserve(kCatalogue.size() + 1);  // pointers into it stay valid
    std::vector<UnitFile> found;
    for (const std::string_view pattern : kCatalogue) {
        // Each pattern asks for a fresh listing; one that fails drops only this pattern.
        const std::size_t patternStart = found.size();
        std::vector<ListingFailure*> failed;
        if (auto files = listMatchingUnitFiles(pattern, calls)) {
            for (auto& file : *files) {
                found.push_back(std::move(file));
            }
        } else {
            note("listing unit files", pattern, std::move(files.error()), failed);
        }
        const auto given = [&](const std::string& name) {
            return std::any_of(found.begin() + static_cast<std::ptrdiff_t>(patternStart),
                               found.end(),
                               [&](const UnitFile& file) { return file.name == name; });
        };
        // A pattern for template instances also takes the instances the manager has loaded:
        // packages enable them through a ".wants/" link, which the unit-file listing never
        // shows. An instance the unit-file listing gave already is not counted twice; a
        // failing listing of loaded units adds nothing.
        if (pattern.find('@') != std::string_view::npos) {
            if (auto instances = listLoadedInstances(pattern, calls)) {
                std::vector<UnitFile> added;
                for (auto& name : *instances) {
                    if (!given(name)) {
                        added.push_back(UnitFile{std::move(name), false, {}});
                    }
                }
                std::move(added.begin(), added.end(), std::back_inserter(found));
            } else {
                note("listing loaded units", pattern, std::move(instances.error()), failed);
            }
        }
        if (failed.empty()) {
            continue;
        }
        // What the pattern cannot see now, it keeps as it was.
        const Pattern compiled(pattern);
        std::vector<std::string> kept;
        for (const auto& name : previous.watched) {
            if (compiled.matches(name) && !given(name) &&
                std::find(kept.begin(), kept.end(), name) == kept.end()) {
                kept.push_back(name);
            }
        }
        for (auto* failure : failed) {
            failure->kept = kept;
        }
        for (auto& name : kept) {
            const auto alias =
                std::find_if(previous.aliases.begin(), previous.aliases.end(),
                             [&](const WatchedAlias& known) { return known.name == name; });
            const bool wasAlias = alias != previous.aliases.end();
            found.push_back(UnitFile{std::move(name), wasAlias, wasAlias ? alias->unit : ""});
        }
    }
    eachUnitOnce(std::move(found), calls, resolution);
    return resolution;
}

std::vector<std::string> resolveCatalogue(const CallWatch& watch) {
    return resolveCatalogueKeeping(Resolution{}, watch).watched;
}

}  // namespace quorvane
