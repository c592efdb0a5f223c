// The built-in catalogue of unit-name patterns and its resolution into the watched list.
#pragma once

#include "systemd.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The fifteen patterns, in the order their matches are watched.
inline constexpr std::array<std::string_view, 15> kCatalogue{
    "nginx",        "apache2",       "php*-fpm", "gunicorn",  "uwsgi",
    "redis-server", "memcached",     "mariadb",  "mysql",     "postgresql@*-main",
    "docker",       "clamav-daemon", "fail2ban", "pure-ftpd", "supervisor"};

// The installed units that match the catalogue: catalogue order first, listing order within
// one pattern, repeats kept, each unit once however many of its aliases match; a pattern
// whose listing fails adds nothing; every call to systemctl bounded and told as `watch` says.
// Never fails.
std::vector<std::string> resolveCatalogue(const CallWatch& watch = {});

}  // namespace quorvane
