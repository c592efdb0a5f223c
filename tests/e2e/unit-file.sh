#!/bin/sh
# The shipped unit file, packaging/quorvane.service, sandbox and all, under the real manager
# with a real journald: `systemctl start` returns only once a reload is safe, the status
# names what is watched, a failed unit is restarted from inside the sandbox at the first
# (real, 60-second) tick, the daemon can create files in its log directory and nowhere the
# system sees them (not in /run, /var/lib, /etc or /dev/shm), a logrotate rotation is
# followed by the next event, the journal holds the event lines, a daemon killed with
# SIGKILL is started again and `systemctl stop` ends it for good. The unit is used
# unchanged: the binary under test is /usr/sbin/quorvane inside.
. "$(dirname "$0")/common.sh"
[ $# -ge 4 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE LOGROTATE"
shipped=$3
rotation=$4
command -v logrotate >/dev/null 2>&1 || fail "no logrotate on PATH (scripts/install-deps installs it)"

cp "$shipped" "$units/quorvane.service"
nginx_and_redis "$units"
with_journal
boot
start_nginx_and_redis

start_then_reload
inside cat "/proc/$first/exe" | cmp -s - "$quorvane" ||
    fail "the unit's main process is not the binary under test"
first_tick_restarts_nginx

writes_only_its_log

note "logrotate -f with the shipped snippet, then a reload"
inside sh -c 'cat >/run/quorvane.logrotate' <"$rotation"
inside logrotate -f -s /run/logrotate.state /run/quorvane.logrotate || fail "logrotate -f failed"
rotation_then_reload

note "a killed daemon comes back"
before_kill=$(main_pid)
inside kill -KILL "$before_kill"
back() { pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$first" ] && [ "$(inside systemctl is-active quorvane)" = active ]; }
waitfor "$patience" back || fail "the manager did not start the daemon again after SIGKILL"
[ "$(property quorvane NRestarts)" = 1 ] || fail "NRestarts is $(property quorvane NRestarts), expected 1"
second=$(main_pid)

note "systemctl stop quorvane stays stopped"
inside systemctl stop quorvane || fail "systemctl stop quorvane failed"
expect_state quorvane inactive
! inside kill -0 "$second" 2>/dev/null || fail "the daemon still runs after systemctl stop"
sleep 7  # longer than RestartSec
expect_state quorvane inactive
[ "$(main_pid)" = 0 ] || fail "a daemon runs again after systemctl stop"

journal_matches_log
echo "PASS"
