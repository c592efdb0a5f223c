// The program's version.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// The version text, compiled in.
inline constexpr std::string_view kVersion = "1.0.0";

// The version line: "quorvane v1.0.0\n".
std::string versionLine();

}  // namespace quorvane
