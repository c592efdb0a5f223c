#!/bin/sh
# The watched list comes from the real manager's unit-file listing: catalogue entries are
# found, decoys (a longer name, a template) are not, an instance whose file is a symlink to
# its template is, and a reload re-reads the listing.
. "$(dirname "$0")/common.sh"

forever() { printf '[Service]\nExecStart=/bin/sleep infinity\n'; }
forever | unit nginx
forever | unit apache2
forever | unit php8.2-fpm
forever | unit redis-server      # installed, never started
forever | unit nginx-debug       # not "nginx"
forever | unit hello             # in no catalogue entry
forever | unit postgresql@       # the template: "postgresql@" is no match
ln -s postgresql@.service "$units/postgresql@16-main.service"
boot
for name in nginx apache2 php8.2-fpm nginx-debug postgresql@16-main; do
    inside systemctl start "$name" || fail "cannot start $name"
done

note "the manager lists the instance and the template"
inside systemctl list-unit-files --type=service --no-legend --no-pager >"$work/listing"
grep -q '^postgresql@16-main\.service ' "$work/listing" || fail "no instance in the listing"
grep -q '^postgresql@\.service ' "$work/listing" || fail "no template in the listing"

start_daemon 200
note "SIGHUP: the reload line counts the catalogue matches"
kill -HUP "$daemon_pid"
waitfor 60 events_reach 1 || { daemon_running || fail "the daemon ended on SIGHUP"; fail "no reload line after SIGHUP"; }
expect_events "catalogue reloaded; watching 5 services"

note "a newly installed catalogue unit counts at the next reload"
inside sh -c 'printf "[Service]\nExecStart=/bin/sleep infinity\n" >/run/qtest/units/memcached.service'
inside systemctl daemon-reload
kill -HUP "$daemon_pid"
waitfor 60 events_reach 2 || fail "no second reload line"
expect_events "catalogue reloaded; watching 5 services" "catalogue reloaded; watching 6 services"
daemon_running || fail "the daemon ended"
echo "PASS"
