// The service manager, reached only through its command-line tool systemctl.
#pragma once

#include "sys.hpp"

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

// The unit names in the output of `systemctl list-unit-files`: the first field of every
// non-blank line, without a ".service" ending, in order.
std::vector<std::string> parseListing(std::string_view output);

// The names of all installed service unit files, as the service manager lists them.
std::expected<std::vector<std::string>, Error> listAllServiceUnits();

// The names from a fresh listing that match `pattern` as a whole, in listing order.
std::expected<std::vector<std::string>, Error> listMatchingUnits(std::string_view pattern);

}  // namespace quorvane
