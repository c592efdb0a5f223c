#include "catalogue.hpp"

#include "systemd.hpp"

namespace quorvane {

std::vector<std::string> resolveCatalogue() {
    std::vector<std::string> watched;
    for (const std::string_view pattern : kCatalogue) {
        // Each pattern asks for a fresh listing; one that fails drops only this pattern.
        if (auto names = listMatchingUnits(pattern)) {
            for (auto& name : *names) {
                watched.push_back(std::move(name));
            }
        }
    }
    return watched;
}

}  // namespace quorvane
