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
// whose listing fails adds nothing; every call to systemctl bounded and told as `watch` says,
// and once one listing had no answer, the rest by watch.afterNoAnswer. Never fails.
std::vector<std::string> resolveCatalogue(const CallWatch& watch = {});

// A listing that failed in a resolution: which ("listing unit files for \"nginx\""), why, and
// the units its pattern kept from the list before.
struct ListingFailure {
    std::string listing;
    Error error;
    std::vector<std::string> kept;
};

// A watched name that is an alias, and the unit it names ("mysql", "mariadb"); the unit is
// empty when the manager could not say.
struct WatchedAlias {
    std::string name;
    std::string unit;
};

// A resolution's watched list, which of its names are aliases, and the listings it could not
// have.
struct Resolution {
    std::vector<std::string> watched;
    std::vector<WatchedAlias> aliases;
    std::vector<ListingFailure> failures;
};

// resolveCatalogue for a reload: a pattern one of whose listings fails keeps, in its place, the
// units of `previous` that it matches and that its other listing did not give, each once and as
// what it was (an alias stays an alias of its unit, so that unit is still watched once).
Resolution resolveCatalogueKeeping(const Resolution& previous, const CallWatch& watch = {});

}  // namespace quorvane
