#!/bin/sh
# The shipped unit file, packaging/quorvane.service, under the real manager: it starts the
# daemon, `systemctl reload` makes the daemon re-read the catalogue, a daemon killed with
# SIGKILL is started again, and `systemctl stop` ends it. Only ExecStart is changed, to run
# the binary under test instead of the installed one.
. "$(dirname "$0")/common.sh"
[ $# -ge 3 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE"
shipped=$3

sed "s|^ExecStart=/usr/sbin/quorvane |ExecStart=$quorvane |" "$shipped" >"$units/quorvane.service"
changed=$(diff "$shipped" "$units/quorvane.service" | grep -c '^[<>]' || true)
[ "$changed" -eq 2 ] || fail "expected to change exactly the ExecStart line of $shipped"
unit nginx <<'UNIT'
[Service]
ExecStart=/bin/sleep infinity
UNIT
boot
inside systemctl start nginx

# The daemon's PID as the manager knows it (in the namespace's numbering).
main_pid() { property quorvane MainPID; }
# Whether the daemon listens for SIGHUP (before that, SIGHUP would end it): it has opened
# its signalfd.
listening() {
    pid=$(main_pid)
    [ "$pid" != 0 ] && inside ls -l "/proc/$pid/fd" | grep -q 'anon_inode:\[signalfd\]'
}
reload_lines() { inside cat /var/log/quorvane.log | grep -c 'catalogue reloaded; watching 1 services$' || true; }
reloads_reach() { [ "$(reload_lines)" -ge "$1" ]; }

note "systemctl start quorvane"
inside systemctl start quorvane || fail "systemctl start quorvane failed"
expect_state quorvane active
first=$(main_pid)
[ "$(inside readlink "/proc/$first/exe")" = "$(readlink -f "$quorvane")" ] ||
    fail "the unit's main process is not the daemon"
waitfor 60 listening || fail "the daemon does not listen for SIGHUP"

note "systemctl reload quorvane"
inside systemctl reload quorvane || fail "systemctl reload quorvane failed"
waitfor 60 reloads_reach 1 || fail "no reload line in the log file after systemctl reload"
[ "$(main_pid)" = "$first" ] || fail "the reload replaced the daemon"

note "a killed daemon comes back"
inside kill -KILL "$first"
back() { pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$first" ] && [ "$(inside systemctl is-active quorvane)" = active ]; }
waitfor 60 back || fail "the manager did not start the daemon again after SIGKILL"
second=$(main_pid)
[ "$(property quorvane NRestarts)" = 1 ] || fail "NRestarts is $(property quorvane NRestarts), expected 1"
waitfor 60 listening || fail "the restarted daemon does not listen for SIGHUP"
inside systemctl reload quorvane || fail "systemctl reload of the restarted daemon failed"
waitfor 60 reloads_reach 2 || fail "the restarted daemon did not reload"

note "systemctl stop quorvane"
inside systemctl stop quorvane || fail "systemctl stop quorvane failed"
expect_state quorvane inactive
! inside kill -0 "$second" 2>/dev/null || fail "the daemon still runs after systemctl stop"
log_copy
[ "$(wc -l <"$work/quorvane.log")" -eq 2 ] || fail "the log file holds more than the two reload lines"
messages "$work/quorvane.log" >/dev/null
echo "PASS"
