#include "catalogue.hpp"

#include "systemd.hpp"

#include <algorithm>

namespace quorvane {

std::vector<std::string> resolveCatalogue() {
    std::vector<std::string> watched;
    for (const std::string_view pattern : kCatalogue) {
        // Each pattern asks for a fresh listing; one that fails drops only this pattern.
        const std::size_t patternStart = watched.size();
        if (auto names = listMatchingUnits(pattern)) {
            for (auto& name : *names) {
                watched.push_back(std::move(name));
            }
        }
        if (pattern.find('@') == std::string_view::npos) {
            continue;
        }
        // A pattern for template instances also takes the instances the manager has loaded:
        // packages enable them through a ".wants/" link, which the unit-file listing never
        // shows. An instance the unit-file listing gave already is not counted twice; a
        // failing listing of loaded units adds nothing.
        if (auto instances = listLoadedInstances(pattern)) {
            const auto given = [&, end = watched.size()](const std::string& name) {
                const auto first = watched.begin() + static_cast<std::ptrdiff_t>(patternStart);
                const auto last = watched.begin() + static_cast<std::ptrdiff_t>(end);
                return std::find(first, last, name) != last;
            };
            for (auto& name : *instances) {
                if (!given(name)) {
                    watched.push_back(std::move(name));
                }
            }
        }
    }
    return watched;
}

}  // namespace quorvane
