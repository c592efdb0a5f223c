/*
 * Builds the version line afresh per call from kVersion, newline included.
 */
#include "version.hpp"

namespace quorvane {

std::string versionLine() {
    std::string line = "quorvane v";
    line += kVersion;
    line += '\n';
    return line;
}

}  // namespace quorvane
