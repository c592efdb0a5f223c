#!/bin/sh
# The watched list comes from the real manager's unit-file listing and its loaded units:
# catalogue entries are found, decoys (a longer name, a template) are not, a PostgreSQL
# cluster enabled as Debian enables it (a link in postgresql.service.wants/) is, an instance
# whose file sits at the top of the unit directory is counted once, and a reload re-reads both.
. "$(dirname "$0")/common.sh"

forever() { printf '[Service]\nExecStart=/bin/sleep infinity\n'; }
forever | unit nginx
forever | unit apache2
forever | unit php8.2-fpm
forever | unit redis-server      # installed, never started
forever | unit nginx-debug       # not "nginx"
forever | unit hello             # in no catalogue entry
debian_postgresql 15-main        # the template: "postgresql@" is no match
# A second layout: an instance whose file is a link at the top of the unit directory.
ln -s postgresql@.service "$units/postgresql@16-main.service"
boot
for name in nginx apache2 php8.2-fpm nginx-debug postgresql postgresql@16-main; do
    inside systemctl start "$name" || fail "cannot start $name"
done

note "the unit-file listing shows the template and the top-level instance, not the cluster"
inside systemctl list-unit-files --type=service --no-legend --no-pager >"$work/listing"
grep -q '^postgresql@16-main\.service ' "$work/listing" || fail "no instance in the listing"
grep -q '^postgresql@\.service ' "$work/listing" || fail "no template in the listing"
! grep -q '^postgresql@15-main' "$work/listing" || fail "the listing shows the Debian cluster"
expect_state postgresql@15-main active

start_daemon 200
note "SIGHUP: the reload line counts the catalogue matches"
kill -HUP "$daemon_pid"
waitfor "$patience" events_reach 1 || { daemon_running || fail "the daemon ended on SIGHUP"; fail "no reload line after SIGHUP"; }
# nginx, apache2, php8.2-fpm, redis-server, postgresql@16-main (in both listings, counted
# once), postgresql@15-main (loaded only)
expect_events "catalogue reloaded; watching 6 services"

note "a newly installed catalogue unit counts at the next reload"
inside sh -c 'printf "[Service]\nExecStart=/bin/sleep infinity\n" >/run/qtest/units/memcached.service'
inside systemctl daemon-reload
kill -HUP "$daemon_pid"
waitfor "$patience" events_reach 2 || fail "no second reload line"
expect_events "catalogue reloaded; watching 6 services" "catalogue reloaded; watching 7 services"
daemon_running || fail "the daemon ended"
echo "PASS"
