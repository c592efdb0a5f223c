// Listing the installed service units and resolving the catalogue, through real child
// processes: the scripted stand-in systemctl, and the machine's own systemctl.
#include "catalogue.hpp"
#include "child.hpp"
#include "harness.hpp"
#include "systemd.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

const Names kListingArgs{"list-unit-files", "--type=service", "--no-legend", "--no-pager"};
const Names kLoadedArgs{"list-units",  "--type=service", "--all",
                        "--no-legend", "--no-pager",     "--plain"};

// One installed unit for each catalogue pattern, in catalogue order.
const Names kOnePerPattern{
    "nginx",        "apache2",       "php8.2-fpm", "gunicorn",  "uwsgi",
    "redis-server", "memcached",     "mariadb",    "mysql",     "postgresql@16-main",
    "docker",       "clamav-daemon", "fail2ban",   "pure-ftpd", "supervisor"};

// A listing as systemctl prints it: name, state and preset in columns.
std::string listingOf(const Names& names) {
    std::string text;
    for (const auto& name : names) {
        text += name + ".service";
        text += std::string(name.size() < 40 ? 40 - name.size() : 1, ' ');
        text += "enabled         enabled\n";
    }
    return text;
}

// Keeps PATH and QSTANDIN_DIR as they were before the test changed them in-process.
class SavedEnvironment {
public:
    SavedEnvironment() {
        for (const char* key : {"PATH", "QSTANDIN_DIR"}) {
            const char* value = std::getenv(key);
            saved_.emplace_back(key, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;
    ~SavedEnvironment() {
        for (const auto& [key, value] : saved_) {
            if (value) {
                ::setenv(key.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(key.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A stand-in systemctl first on this process's PATH.
class Resolution : public ::testing::Test {
protected:
    void SetUp() override { standIn_.activate(); }
    const qtest::StandIn& standIn() const { return standIn_; }

    // Every call was a unit-file listing or a listing of the loaded units, with exactly their
    // arguments, handed /dev/null for stdin and stderr, a pipe for stdout and no other
    // descriptor; returns how many unit-file listings there were.
    std::size_t listingCalls() const {
        const auto calls = standIn_.calls();
        std::size_t listings = 0;
        for (const auto& call : calls) {
            const bool listing = !call.args.empty() && call.args.front() == "list-unit-files";
            listings += listing ? 1 : 0;
            EXPECT_EQ(call.args, listing ? kListingArgs : kLoadedArgs);
            EXPECT_EQ(call.fd0, "/dev/null");
            EXPECT_TRUE(call.fd1.starts_with("pipe:")) << call.fd1;
            EXPECT_EQ(call.fd2, "/dev/null");
            EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2}));
        }
        return listings;
    }
    // How many listings of the loaded units there were.
    std::size_t loadedCalls() const { return standIn_.calls().size() - listingCalls(); }

private:
    SavedEnvironment environment_;
    qtest::StandIn standIn_{"resolution"};
};

TEST_F(Resolution, CatalogueOrderFirstThenListingOrder) {
    standIn().listing(listingOf({"apache2", "php8.2-fpm", "nginx"}));
    EXPECT_EQ(quorvane::resolveCatalogue(), (Names{"nginx", "apache2", "php8.2-fpm"}));
    EXPECT_EQ(listingCalls(), 15u);
    // Only the one template pattern asks for the loaded units, right after its own listing.
    EXPECT_EQ(loadedCalls(), 1u);
    const auto calls = standIn().calls();
    ASSERT_EQ(calls.size(), 16u);
    EXPECT_EQ(calls[10].args, kLoadedArgs);
}

TEST_F(Resolution, RepeatedNamesAreKept) {
    standIn().listing("nginx.service enabled\nnginx\nphp-fpm.service x\r\n  nginx.service\n");
    EXPECT_EQ(quorvane::resolveCatalogue(), (Names{"nginx", "nginx", "nginx", "php-fpm"}));
}

TEST_F(Resolution, EmptyListingGivesEmptyList) {
    standIn().listing("");
    const auto all = quorvane::listAllServiceUnits();
    ASSERT_TRUE(all.has_value()) << all.error().text;
    EXPECT_TRUE(all->empty());
    EXPECT_TRUE(quorvane::resolveCatalogue().empty());
    EXPECT_EQ(listingCalls(), 16u);
}

TEST_F(Resolution, NamesThatNoPatternMatchesGiveEmptyList) {
    standIn().listing(listingOf({"nginx-debug", "postgresql@", "php/8-fpm", "", "ssh", "cron"}));
    EXPECT_TRUE(quorvane::resolveCatalogue().empty());
}

TEST_F(Resolution, MatchingKeepsListingOrder) {
    standIn().listing(listingOf({"php8.2-fpm", "nginx", "php-fpm", "php8.2-fpm", "php/8-fpm"}));
    const auto kept = quorvane::listMatchingUnits("php*-fpm");
    ASSERT_TRUE(kept.has_value()) << kept.error().text;
    EXPECT_EQ(*kept, (Names{"php8.2-fpm", "php-fpm", "php8.2-fpm"}));
    const auto none = quorvane::listMatchingUnits("php[");
    ASSERT_TRUE(none.has_value()) << "a malformed pattern keeps nothing and reports nothing";
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(listingCalls(), 2u);
}

// How one listing can fail, and the error it gives.
struct FailureCase {
    const char* step;
    const char* error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.step; }

const FailureCase kFailures[] = {{"exit:1", "exit status 1"},
                                 {"cat:listing+exit:3", "exit status 3"},
                                 {"cat:listing+exit:255", "exit status 255"},
                                 {"kill:9", "signal: killed"},
                                 {"cat:listing+kill:9", "signal: killed"},
                                 {"cat:listing+kill:15", "signal: terminated"},
                                 {"cat:listing+kill:1", "signal: hangup"},
                                 {"stderr:100000+kill:13", "signal: broken pipe"}};

class ListingFailure : public Resolution, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListingFailure, IsAnErrorWithNoNames) {
    standIn().listing(listingOf(kOnePerPattern));
    standIn().scenario(std::string("list-unit-files * ") + GetParam().step + "\n");
    const auto all = quorvane::listAllServiceUnits();
    ASSERT_FALSE(all.has_value()) << all->size() << " names";
    EXPECT_EQ(all.error().text, GetParam().error);
    const auto matching = quorvane::listMatchingUnits("nginx");
    ASSERT_FALSE(matching.has_value());
    EXPECT_EQ(matching.error().text, GetParam().error);
    EXPECT_TRUE(quorvane::resolveCatalogue().empty());
    EXPECT_EQ(listingCalls(), 17u);
}

INSTANTIATE_TEST_SUITE_P(Steps, ListingFailure, ::testing::ValuesIn(kFailures));

// ---------------------------------------------------------------------------------------------
// Template instances: the unit-file listing shows the instances whose file sits at the top of
// a unit directory; packages enable theirs through a ".wants/" link, which only the manager's
// loaded units show.

// `systemctl list-units --type=service --all --no-legend --no-pager --plain`, as a real
// manager prints it: unit, load state, active state, sub-state, description.
const std::string kLoadedClusters =
    "cron.service                loaded    active   running Regular background program\n"
    "postgresql@15-main.service  loaded    failed   failed  PostgreSQL Cluster 15-main\n"
    "getty@tty1.service          loaded    active   running Getty on tty1\n"
    "postgresql@16-main.service  loaded    active   running PostgreSQL Cluster 16-main\n"
    "postgresql@13-main.service  not-found inactive dead    postgresql@13-main.service\n"
    "postgresql@12-main.service  masked    inactive dead    postgresql@12-main.service\n"
    "postgresql@11-main.service  bad-setting inactive dead  PostgreSQL Cluster 11-main\n"
    "postgresql@.service         loaded    inactive dead    PostgreSQL Cluster %i\n"
    "postgresql@14-main.service  loaded    active   running PostgreSQL Cluster 14-main\n"
    "postgresql@17-main          loaded    active   running no suffix, still a unit\n"
    "\n"
    "postgresql@9.6-main.service\n"
    "postgresql.service          loaded    active   exited  PostgreSQL RDBMS\n";

struct InstanceCase {
    const char* name;
    Names unitFiles;  // what list-unit-files shows
    Names expected;   // the watched list
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class LoadedInstances : public Resolution, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(LoadedInstances, AreWatchedAfterTheUnitFileMatchesAndOnlyOnce) {
    const auto& c = GetParam();
    standIn().listing(listingOf(c.unitFiles));
    standIn().loadedUnits(kLoadedClusters);
    EXPECT_EQ(quorvane::resolveCatalogue(), c.expected);
    EXPECT_EQ(listingCalls(), 15u);
    EXPECT_EQ(loadedCalls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LoadedInstances,
    ::testing::Values(
        // Debian: the template and the plain unit are unit files, the clusters only loaded.
        InstanceCase{"DebianLayout",
                     {"nginx", "postgresql", "postgresql@", "redis-server"},
                     {"nginx", "redis-server", "postgresql@15-main", "postgresql@16-main",
                      "postgresql@14-main", "postgresql@17-main"}},
        // An instance whose file sits at the top is listed by both and counted once, in the
        // unit-file listing's place.
        InstanceCase{"InstanceFileAtTheTop",
                     {"postgresql@", "postgresql@14-main", "postgresql@16-main", "docker"},
                     {"postgresql@14-main", "postgresql@16-main", "postgresql@15-main",
                      "postgresql@17-main", "docker"}},
        // A repeat in the unit-file listing stays a repeat, as for every pattern.
        InstanceCase{"RepeatInTheUnitFileListing",
                     {"postgresql@16-main", "postgresql@16-main"},
                     {"postgresql@16-main", "postgresql@16-main", "postgresql@15-main",
                      "postgresql@14-main", "postgresql@17-main"}}));

TEST_F(Resolution, LoadedInstancesAreReadLikeTheListing) {
    // Blank lines, white space around, a carriage return, and a last line without newline.
    standIn().loadedUnits(
        "\n  postgresql@15-main.service\tloaded failed failed x\r\n   \n"
        "postgresql@16-main.service loaded active running\r\nnginx@a.service loaded\n"
        "postgresql@17-main.service \u00a0loaded\u2003active");
    const auto kept = quorvane::listLoadedInstances("postgresql@*-main");
    ASSERT_TRUE(kept.has_value()) << kept.error().text;
    EXPECT_EQ(*kept, (Names{"postgresql@15-main", "postgresql@16-main", "postgresql@17-main"}));
    // A template or a name without an instance is no instance, whatever the pattern.
    standIn().loadedUnits("postgresql@.service loaded\n@x.service loaded\nplain.service loaded\n");
    const auto none = quorvane::listLoadedInstances("*");
    ASSERT_TRUE(none.has_value()) << none.error().text;
    EXPECT_TRUE(none->empty()) << none->front();
    // Lines are held only up to the cap, as in the listing: a name holding a NUL, a name
    // that does not fit, and a load state cut off by the cap are passed over; a long
    // description after a short name is not in the way.
    const std::string cap(quorvane::kListingLineCap, 'x');
    const std::string uptoCap(quorvane::kListingLineCap - 25 - 6, ' ');  // "loaded" ends at it
    standIn().loadedUnits("postgresql@1\0-main.service loaded active\n"s + "postgresql@2-main" +
                          cap + ".service loaded\n" + "postgresql@3-main.service" + uptoCap +
                          "loadedx\n" + "postgresql@4-main.service" + uptoCap + "loaded\n" +
                          "postgresql@5-main.service loaded active running " + cap + cap + "\n");
    const auto capped = quorvane::listLoadedInstances("postgresql@*-main");
    ASSERT_TRUE(capped.has_value()) << capped.error().text;
    EXPECT_EQ(*capped, (Names{"postgresql@4-main", "postgresql@5-main"}));
    EXPECT_EQ(loadedCalls(), 3u);
}

class LoadedListingFailure : public Resolution,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoadedListingFailure, DropsOnlyTheLoadedInstances) {
    standIn().listing(listingOf({"postgresql@16-main", "nginx", "docker"}));
    standIn().loadedUnits(kLoadedClusters);
    standIn().scenario(std::string("list-units * ") + GetParam().step + "\n");
    const auto loaded = quorvane::listLoadedInstances("postgresql@*-main");
    ASSERT_FALSE(loaded.has_value()) << loaded->size() << " names";
    EXPECT_EQ(loaded.error().text, GetParam().error);
    EXPECT_EQ(quorvane::resolveCatalogue(), (Names{"nginx", "postgresql@16-main", "docker"}));
    EXPECT_EQ(listingCalls(), 15u);
    EXPECT_EQ(loadedCalls(), 2u);
}

TEST_F(Resolution, EveryPatternInItsPlaceAmongNearMisses) {
    Names listed{"nginx-debug", "supervisor", "postgresql@15-main", "php-fpm", "Nginx",
                 "postgresql@", "php7.4-fpm", "postgresql@16-main", "mysqld"};
    for (auto it = kOnePerPattern.rbegin(); it != kOnePerPattern.rend(); ++it)
        listed.push_back(*it);
    standIn().listing(listingOf(listed) + "\n   \n.service static -\nnginx.socket enabled\n");
    // Catalogue order; within one pattern the listing's order, repeats kept.
    const Names expected{"nginx",
                         "apache2",
                         "php-fpm",
                         "php7.4-fpm",
                         "php8.2-fpm",
                         "gunicorn",
                         "uwsgi",
                         "redis-server",
                         "memcached",
                         "mariadb",
                         "mysql",
                         "postgresql@15-main",
                         "postgresql@16-main",
                         "postgresql@16-main",
                         "docker",
                         "clamav-daemon",
                         "fail2ban",
                         "pure-ftpd",
                         "supervisor",
                         "supervisor"};
    EXPECT_EQ(quorvane::resolveCatalogue(), expected);
    EXPECT_EQ(listingCalls(), 15u);
}

INSTANTIATE_TEST_SUITE_P(Steps, LoadedListingFailure, ::testing::ValuesIn(kFailures));

// ---------------------------------------------------------------------------------------------
// Aliases: a unit file may be a link that names another unit ("mysql.service alias"). Each
// unit is watched once, whichever of its names the catalogue matches.

// What MariaDB's Debian package installs: the unit, and two aliases of it beside it.
const std::string kMariaDbListing =
    "mariadb.service                            enabled         enabled\n"
    "mysql.service                              alias           -\n"
    "mysqld.service                             alias           -\n";

struct AliasCase {
    const char* name;
    std::string listing;
    std::vector<std::pair<std::string, std::string>> shows;  // name asked about, its answer step
    Names expected;
    Names asked;  // the names `systemctl show` is asked about, in order
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class AliasFixture : public ::testing::Test {
protected:
    void SetUp() override { standIn_.activate(); }
    const qtest::StandIn& standIn() const { return standIn_; }
    // The `systemctl show` calls, each checked for its arguments and streams; the names asked.
    Names shown() const {
        Names names;
        for (const auto& call : standIn_.calls()) {
            if (call.args.empty() || call.args.front() != "show") continue;
            EXPECT_EQ(call.args.size(), 4u);
            if (call.args.size() != 4) continue;
            EXPECT_EQ(Names(call.args.begin(), call.args.begin() + 3),
                      (Names{"show", "--property=Id", "--value"}));
            EXPECT_EQ(call.fd0, "/dev/null");
            EXPECT_TRUE(call.fd1.starts_with("pipe:")) << call.fd1;
            EXPECT_EQ(call.fd2, "/dev/null");
            EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2}));
            names.push_back(call.args.back());
        }
        return names;
    }

private:
    SavedEnvironment environment_;
    qtest::StandIn standIn_{"aliases"};
};

class Aliases : public AliasFixture, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(Aliases, EachUnitIsWatchedOnce) {
    const auto& c = GetParam();
    standIn().listing(c.listing);
    std::string rules;
    for (std::size_t i = 0; i < c.shows.size(); ++i) {
        const auto& [name, step] = c.shows[i];
        qtest::writeFile(standIn().dir() + "/id" + std::to_string(i), step);
        rules += "show " + name + " cat:id" + std::to_string(i) + "+exit:0\n";
    }
    standIn().scenario(rules);
    EXPECT_EQ(quorvane::resolveCatalogue(), c.expected);
    EXPECT_EQ(shown(), c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Aliases,
    ::testing::Values(
        AliasCase{"MariaDbAsDebianInstallsIt",
                  kMariaDbListing,
                  {{"mysql", "mariadb.service\n"}, {"mysqld", "mariadb.service\n"}},
                  {"mariadb"},
                  {"mysql"}},  // mysqld matches no pattern: never asked about
        AliasCase{"AliasListedBeforeItsUnit",
                  "mysql.service alias -\nnginx.service enabled\nmariadb.service enabled\n",
                  {{"mysql", "mariadb.service\n"}},
                  {"nginx", "mariadb"},
                  {"mysql"}},
        AliasCase{"AliasMatchedBeforeItsUnitInCatalogueOrder",
                  "mariadb.service alias -\nmysql.service enabled enabled\n",
                  {{"mariadb", "mysql.service\n"}},
                  {"mysql"},
                  {"mariadb"}},
        AliasCase{"AliasOfAUnitNoPatternMatchesIsKept",
                  "mysql.service alias -\nnginx.service enabled\n",
                  {{"mysql", "percona-server.service\n"}},
                  {"nginx", "mysql"},
                  {"mysql"}},
        AliasCase{"TwoAliasesOfAnUnwatchedUnitKeepTheFirst",
                  "php-fpm.service alias -\nphp8-fpm.service alias -\n",
                  {{"php-fpm", "php8.2-fpm.service\n"}, {"php8-fpm", "php8.2-fpm.service\n"}},
                  {"php-fpm"},
                  {"php-fpm", "php8-fpm"}},
        AliasCase{"AnAliasNamingItselfIsKept",
                  "mariadb.service enabled\nmysql.service alias -\n",
                  {{"mysql", "mysql.service\n"}},
                  {"mariadb", "mysql"},
                  {"mysql"}},
        AliasCase{"AnAnswerWithoutSuffixOrWithWhiteSpace",
                  "mariadb.service enabled\nmysql.service alias -\n",
                  {{"mysql", "  mariadb\r\n"}},
                  {"mariadb"},
                  {"mysql"}},
        AliasCase{"OnlyTheSecondFieldMarksAnAlias",
                  "mariadb.service enabled alias\nmysql.service aliased\nnginx.service\n"
                  "redis-server.service\u00a0alias\u2003-\n",
                  {{"redis-server", "redis.service\n"}},
                  {"nginx", "redis-server", "mariadb", "mysql"},
                  {"redis-server"}},
        AliasCase{"RepeatsOfOneListedNameStayRepeats",
                  "mariadb.service enabled\nmariadb.service enabled\nmysql.service alias -\n",
                  {{"mysql", "mariadb.service\n"}},
                  {"mariadb", "mariadb"},
                  {"mysql"}}));

// A `systemctl show` that fails or says nothing keeps the alias: it may be the only handle on
// its unit.
class AliasShowFailure : public AliasFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AliasShowFailure, KeepsTheAlias) {
    standIn().listing(kMariaDbListing);
    qtest::writeFile(standIn().dir() + "/blank", "\n  \n");
    standIn().scenario(std::string("show mysql ") + GetParam().step + "\n");
    EXPECT_EQ(quorvane::resolveCatalogue(), (Names{"mariadb", "mysql"}));
    EXPECT_EQ(shown(), (Names{"mysql"}));
    const auto id = quorvane::unitIdOf("mysql");
    ASSERT_FALSE(id.has_value()) << *id;
    EXPECT_EQ(id.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Steps, AliasShowFailure,
                         ::testing::Values(FailureCase{"exit:1", "exit status 1"},
                                           FailureCase{"kill:9", "signal: killed"},
                                           FailureCase{"exit:0", "no unit id"},
                                           FailureCase{"cat:blank+exit:0", "no unit id"}));

// Reloads whose listings for "mariadb" and "mysql" fail or answer in turn: a unit kept because
// its pattern's listing failed is kept as what it was, an alias as an alias of its unit, so the
// unit is watched once at every reload, under one name (a unit watched twice is restarted twice
// for one failure).
TEST_F(AliasFixture, AKeptAliasStaysAnAliasAcrossReloads) {
    standIn().listing(kMariaDbListing);
    qtest::writeFile(standIn().dir() + "/id", "mariadb.service\n");
    constexpr std::size_t mariadb = 7;
    constexpr std::size_t mysql = 8;
    ASSERT_EQ(quorvane::kCatalogue[mariadb], "mariadb");
    ASSERT_EQ(quorvane::kCatalogue[mysql], "mysql");
    struct Step {
        std::vector<std::size_t> failing;  // the patterns whose listings fail
        Names watched;
    };
    const std::vector<Step> steps{
        {{mariadb}, {"mysql"}},  // the start: the unit is reached through its alias alone
        {{mariadb, mysql}, {"mysql"}}, {{mysql}, {"mariadb"}},          {{}, {"mariadb"}},
        {{mariadb}, {"mariadb"}},      {{mariadb, mysql}, {"mariadb"}}, {{mysql}, {"mariadb"}},
        {{mariadb}, {"mariadb"}},
    };
    std::string listings;
    for (const auto& step : steps) {
        for (std::size_t i = 0; i < quorvane::kCatalogue.size(); ++i) {
            const bool fails =
                std::find(step.failing.begin(), step.failing.end(), i) != step.failing.end();
            listings += fails ? "exit:1," : "cat:listing+exit:0,";
        }
    }
    standIn().scenario("list-unit-files * " + listings + "cat:listing+exit:0\n" +
                       "show mysql cat:id+exit:0\n");
    quorvane::Resolution watching;
    for (std::size_t n = 0; n < steps.size(); ++n) {
        auto next = quorvane::resolveCatalogueKeeping(watching, {});
        EXPECT_EQ(next.watched, steps[n].watched) << "resolution " << n;
        watching.watched = std::move(next.watched);
        watching.aliases = std::move(next.aliases);
    }
}

TEST_F(Resolution, NoAliasLineAsksNothingMore) {
    standIn().listing(listingOf(kOnePerPattern) + "mysqld.service alias -\n");
    EXPECT_EQ(quorvane::resolveCatalogue(), kOnePerPattern);
    EXPECT_EQ(listingCalls(), 15u) << "a call that is no listing";
    EXPECT_EQ(loadedCalls(), 1u);
}

// The listing for catalogue pattern number `failing` (0-based) fails; the others succeed.
struct OneFailing {
    std::size_t failing;
    const char* step;
};

void PrintTo(const OneFailing& c, std::ostream* os) {
    *os << "listing " << c.failing + 1 << ": " << c.step;
}

class OneListingFails : public Resolution, public ::testing::WithParamInterface<OneFailing> {};

TEST_P(OneListingFails, DropsOnlyItsOwnPattern) {
    const auto& c = GetParam();
    Names listed = kOnePerPattern;
    std::reverse(listed.begin(), listed.end());
    standIn().listing(listingOf(listed));
    // The stand-in matches a rule's unit against the last argument, here "--no-pager".
    std::string steps;
    for (std::size_t i = 0; i < 15; ++i) {
        steps += (i ? "," : "") + std::string(i == c.failing ? c.step : "cat:listing+exit:0");
    }
    standIn().scenario("list-unit-files --no-pager " + steps + "\n");
    Names expected = kOnePerPattern;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.failing));
    EXPECT_EQ(quorvane::resolveCatalogue(), expected);
    EXPECT_EQ(listingCalls(), 15u);
}

INSTANTIATE_TEST_SUITE_P(
    Each, OneListingFails,
    ::testing::Values(OneFailing{0, "exit:1"}, OneFailing{1, "cat:listing+kill:9"},
                      OneFailing{2, "exit:1"}, OneFailing{3, "cat:listing+exit:2"},
                      OneFailing{4, "kill:15"}, OneFailing{5, "exit:1"},
                      OneFailing{6, "cat:listing+kill:9"}, OneFailing{7, "exit:4"},
                      OneFailing{8, "exit:1"}, OneFailing{9, "cat:listing+kill:9"},
                      OneFailing{10, "exit:1"}, OneFailing{11, "cat:listing+exit:1"},
                      OneFailing{12, "kill:9"}, OneFailing{13, "exit:1"},
                      OneFailing{14, "cat:listing+kill:15"}));

TEST_F(Resolution, FailingListingsAnywhereInTheRun) {
    // The scenario form from the stand-in's own description: the third listing fails.
    standIn().listing(listingOf(kOnePerPattern));
    standIn().scenario(
        "list-unit-files * cat:listing+exit:0,cat:listing+exit:0,exit:1,cat:listing+exit:0\n");
    Names expected = kOnePerPattern;
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(quorvane::resolveCatalogue(), expected);
    EXPECT_EQ(listingCalls(), 15u);
    // The step list's last entry goes on repeating: a second resolution sees no failure.
    EXPECT_EQ(quorvane::resolveCatalogue(), kOnePerPattern);
    EXPECT_EQ(listingCalls(), 30u);
}

// A listing that never ends is ended at the query limit and is a failed listing, whatever it
// wrote before: only its pattern is dropped. A call that waits is told once as held (others
// may be too, on a machine slow enough); every call is told before it starts and every second
// while it runs, with its limit. The limit is generous: an ordinary listing ends well within it
// on a busy machine, the ones that never end are ended by it.
TEST_F(Resolution, AListingThatNeverEndsFailsAtItsLimit) {
    standIn().listing(listingOf(kOnePerPattern));
    standIn().scenario(
        "list-unit-files * cat:listing+sleep:600000+exit:0,cat:listing+exit:0,"
        "cat:listing+sleep:600000+exit:0,cat:listing+exit:0\n");
    quorvane::CallWatch watch;
    watch.queryLimit = 10s;
    watch.heldAfter = 1s;
    Names held;
    watch.held = [&](const std::string& doing, std::time_t since) {
        held.push_back(doing);
        EXPECT_LE(since, std::time(nullptr));
    };
    std::vector<std::chrono::milliseconds> told;
    watch.waiting = [&](std::chrono::milliseconds limit) { told.push_back(limit); };

    const auto all = quorvane::listAllServiceUnits(watch);
    ASSERT_FALSE(all.has_value()) << all->size() << " names";
    EXPECT_EQ(all.error().text, "no answer in 10 s");
    EXPECT_EQ(held, (Names{"listing unit files"})) << "one call, told once";
    quorvane::CallWatch patient = watch;
    patient.heldAfter = 60s;
    EXPECT_TRUE(quorvane::listAllServiceUnits(patient).has_value());
    EXPECT_EQ(held.size(), 1u) << "a listing that ended within a minute was told as held";

    const auto begun = std::chrono::steady_clock::now();
    Names expected = kOnePerPattern;
    expected.erase(expected.begin());
    EXPECT_EQ(quorvane::resolveCatalogue(watch), expected);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 10s);
    EXPECT_GE(held.size(), 2u);
    EXPECT_LE(held.size(), 2u + 16u) << "a call told more than once";
    EXPECT_EQ(std::count(held.begin(), held.end(), "listing unit files") +
                  std::count(held.begin(), held.end(), "listing loaded units"),
              static_cast<long>(held.size()));
    // Each of the 18 calls before it started, the two that hung also every second after.
    EXPECT_GE(told.size(), 18u + 2u * 9u);
    EXPECT_EQ(std::count(told.begin(), told.end(), 10s), static_cast<long>(told.size()));
    EXPECT_EQ(listingCalls(), 17u);
    for (const auto& call : standIn().calls()) {
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(call.pid)))
            << "a listing's child still runs";
    }
}

TEST_F(Resolution, RuleForAnotherUnitDoesNotApply) {
    // A rule keyed on another last argument leaves the listing to the default answer.
    standIn().listing(listingOf({"nginx"}));
    standIn().scenario("list-unit-files --type=service exit:1\n");
    EXPECT_EQ(quorvane::resolveCatalogue(), (Names{"nginx"}));
}

TEST(ResolutionWithoutSystemctl, EveryListingFailsAndTheListIsEmpty) {
    SavedEnvironment environment;
    const std::string empty = qtest::scratchDir("no-systemctl");
    const std::string notExecutable = qtest::scratchDir("no-systemctl-exec");
    qtest::writeFile(notExecutable + "/systemctl", "#!/bin/sh\necho nginx.service\n");
    ::chmod((notExecutable + "/systemctl").c_str(), 0644);
    const std::string directory = qtest::scratchDir("no-systemctl-dir");
    std::filesystem::create_directory(directory + "/systemctl");
    for (const auto& path : {empty, notExecutable, directory, empty + "/missing"}) {
        ::setenv("PATH", path.c_str(), 1);
        const auto all = quorvane::listAllServiceUnits();
        ASSERT_FALSE(all.has_value()) << path;
        EXPECT_EQ(all.error().text, "exec: \"systemctl\": executable file not found in $PATH");
        EXPECT_FALSE(quorvane::listMatchingUnits("nginx").has_value());
        EXPECT_TRUE(quorvane::resolveCatalogue().empty()) << path;
    }
    ::unsetenv("PATH");
    EXPECT_FALSE(quorvane::listAllServiceUnits().has_value());
    EXPECT_TRUE(quorvane::resolveCatalogue().empty());
}

// Large outputs: read to the end however much there is, with stderr never in the way.
struct LargeCase {
    const char* label;
    const char* scenario;  // "" for the default answer (print the listing, exit 0)
    std::size_t lines;
    std::size_t nameLength;  // 0 for names "unit-N"
    bool resolve;            // also resolve the whole catalogue (fifteen listings)
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.label; }

class LargeListing : public Resolution, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargeListing, IsReadWhole) {
    const auto& c = GetParam();
    Names names;
    names.reserve(c.lines);
    for (std::size_t i = 0; i < c.lines; ++i) {
        names.push_back(c.nameLength ? std::string(c.nameLength, static_cast<char>('a' + i % 26))
                                     : "unit-" + std::to_string(i));
    }
    // Catalogue units first, in the middle and last, in an order the result must restore.
    names.front() = "supervisor";
    names[c.lines / 2] = "php8.2-fpm";
    names.back() = "nginx";
    std::string text;
    for (const auto& name : names) text += name + ".service   enabled   enabled\n";
    standIn().listing(text);
    if (*c.scenario) standIn().scenario(c.scenario);

    // A first field longer than what is held of a listing line is no unit name: dropped.
    Names expected;
    for (const auto& name : names) {
        if (name.size() + 8 < quorvane::kListingLineCap) expected.push_back(name);
    }
    const auto all = quorvane::listAllServiceUnits();
    ASSERT_TRUE(all.has_value()) << all.error().text;
    ASSERT_EQ(all->size(), expected.size());
    EXPECT_TRUE(*all == expected) << "the names differ from those listed";
    if (c.resolve) {
        EXPECT_EQ(quorvane::resolveCatalogue(), (Names{"nginx", "php8.2-fpm", "supervisor"}));
    }
    EXPECT_EQ(listingCalls(), c.resolve ? 16u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeListing,
    ::testing::Values(
        LargeCase{"60000 lines, 2 MB of stderr first",
                  "list-unit-files * stderr:2000000+cat:listing+exit:0\n", 60000, 0, true},
        LargeCase{"60000 lines, 2 MB of stderr after",
                  "list-unit-files * cat:listing+stderr:2000000+exit:0\n", 60000, 0, true},
        LargeCase{"several MB of stdout", "", 100000, 40, false},
        LargeCase{"names longer than a pipe buffer are dropped", "", 5, 300000, false},
        LargeCase{"names of the longest length systemd allows", "", 1000, 255 - 8, false},
        LargeCase{"exit some time after the output",
                  "list-unit-files * cat:listing+sleep:100+exit:0\n", 1000, 0, true}));

// More than a pipe buffer of output, then a non-zero exit.
class BigThenFailure : public Resolution {};

TEST_F(BigThenFailure, DoesNotStallAndIsAnError) {
    standIn().listing(listingOf(kOnePerPattern));
    qtest::writeFile(standIn().dir() + "/big", std::string(4 << 20, 'x') + ".service x\n");
    standIn().scenario("list-unit-files * cat:big+exit:1\n");
    const auto all = quorvane::listAllServiceUnits();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().text, "exit status 1");
}

// ---------------------------------------------------------------------------------------------
// The machine's own systemctl, which answers list-unit-files from the unit files on disk
// even with no service manager running.

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

TEST(RealSystemctl, ListsTheInstalledServiceUnits) {
    SavedEnvironment environment;
    ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
    ::unsetenv("QSTANDIN_DIR");
    const auto program = quorvane::lookPath("systemctl");
    if (!program) {
        if (qtest::onCi()) FAIL() << "systemctl is required on CI: " << program.error().text;
        GTEST_SKIP() << "no systemctl on this machine";
    }

    const auto names = quorvane::listAllServiceUnits();
    ASSERT_TRUE(names.has_value()) << names.error().text;

    // The same command, run by the test itself, read with a plain split on ASCII blanks.
    const std::string dir = qtest::scratchDir("real-systemctl");
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), kListingArgs.begin(), kListingArgs.end());
    const auto done = qtest::runToEnd(dir, {.argv = argv});
    ASSERT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0) << done.err;
    Names expected;
    std::istringstream lines(done.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first;
        if (!(fields >> first)) continue;
        if (first.ends_with(".service")) first.resize(first.size() - 8);
        expected.push_back(first);
    }
    EXPECT_FALSE(expected.empty()) << "a Debian system has some service unit files";
    EXPECT_EQ(names->size(), expected.size()) << "one name per non-blank line";
    EXPECT_EQ(*names, expected);
    for (const auto& name : *names) {
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(std::find_if(name.begin(), name.end(), isAsciiSpace), name.end()) << name;
        EXPECT_FALSE(name.ends_with(".service")) << name;
    }
}

}  // namespace
