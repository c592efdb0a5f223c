#!/bin/sh
# The shipped unit file, packaging/quorvane.service, sandbox and all, under the real manager
# with a real journald: `systemctl start` returns only once a reload is safe, the status
# names what is watched, a failed unit is restarted from inside the sandbox at the first
# (real, 60-second) tick, a logrotate rotation is followed by the next event, the journal
# holds the event lines, a daemon killed with SIGKILL is started again and `systemctl stop`
# ends it for good. The unit is used unchanged: the binary under test is /usr/sbin/quorvane
# inside.
. "$(dirname "$0")/common.sh"
[ $# -ge 4 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE LOGROTATE"
shipped=$3
rotation=$4
command -v logrotate >/dev/null 2>&1 || fail "no logrotate on PATH (scripts/install-deps installs it)"

cp "$shipped" "$units/quorvane.service"
# Fails on its first start, runs from the second on (its state survives in /run).
unit nginx <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'if [ -e /run/nginx.started ]; then exec /bin/sleep infinity; fi; : >/run/nginx.started; exit 1'
UNIT
unit redis-server <<'UNIT'
[Service]
ExecStart=/bin/sleep infinity
UNIT
with_journal
boot
inside systemctl start redis-server
inside systemctl start nginx 2>/dev/null || true
nginx_failed() { [ "$(inside systemctl is-active nginx || true)" = failed ]; }
waitfor 30 nginx_failed || fail "nginx did not fail on its first start"

main_pid() { property quorvane MainPID; }
reload_lines() { inside cat /var/log/quorvane.log | grep -c 'catalogue reloaded; watching 2 services$' || true; }
reloads_reach() { [ "$(reload_lines)" -ge "$1" ]; }
status_text() { property quorvane StatusText; }

note "systemctl start quorvane, then at once systemctl reload quorvane"
# The MainPID in between costs the reload a few milliseconds, far less than a first look at
# the installed units.
inside sh -c 'systemctl start quorvane && systemctl show --value -p MainPID quorvane &&
    exec systemctl reload quorvane' >"$work/started" ||
    fail "systemctl start then reload of quorvane failed"
first=$(cat "$work/started")
waitfor 30 reloads_reach 1 || fail "no reload line in the log file after systemctl reload"
sleep 1
expect_state quorvane active
[ "$(reload_lines)" = 1 ] || fail "$(reload_lines) reload lines, expected 1"
[ "$(main_pid)" = "$first" ] || fail "the reload replaced the daemon ($first -> $(main_pid))"
[ "$(property quorvane NRestarts)" = 0 ] || fail "NRestarts is $(property quorvane NRestarts), expected 0"
[ "$(inside readlink "/proc/$first/exe")" = "$daemon_exe" ] ||
    fail "the unit's main process is not $daemon_exe"
inside cat "/proc/$first/exe" | cmp -s - "$quorvane" ||
    fail "the unit's main process is not the binary under test"
[ "$(status_text)" = "watching 2 services: nginx redis-server" ] ||
    fail "StatusText is '$(status_text)'"

note "waiting for the first tick (60 s after the start)"
restarted() { inside grep -q ' nginx was down; restarted successfully$' /var/log/quorvane.log; }
waitfor 100 restarted || fail "the failed nginx was not restarted at the first tick"
expect_state nginx active
checked() { status_text | grep -Eq '^watching 2 services: nginx redis-server; last check [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'; }
waitfor 10 checked || fail "StatusText after the pass is '$(status_text)'"

note "logrotate -f with the shipped snippet, then a reload"
inside sh -c 'cat >/run/quorvane.logrotate' <"$rotation"
inside logrotate -f -s /run/logrotate.state /run/quorvane.logrotate || fail "logrotate -f failed"
inside test -f /var/log/quorvane.log.1 || fail "logrotate did not rotate the log file"
old_sum=$(inside sha256sum /var/log/quorvane.log.1)
[ "$(inside stat -c %s /var/log/quorvane.log)" = 0 ] || fail "the new log file is not empty"
inside systemctl reload quorvane || fail "systemctl reload after the rotation failed"
new_reload() { inside grep -q 'catalogue reloaded; watching 2 services$' /var/log/quorvane.log; }
waitfor 30 new_reload || fail "the reload after the rotation did not reach the new log file"
[ "$(inside sha256sum /var/log/quorvane.log.1)" = "$old_sum" ] || fail "the rotated file changed"

note "a killed daemon comes back"
before_kill=$(main_pid)
inside kill -KILL "$before_kill"
back() { pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$first" ] && [ "$(inside systemctl is-active quorvane)" = active ]; }
waitfor 60 back || fail "the manager did not start the daemon again after SIGKILL"
[ "$(property quorvane NRestarts)" = 1 ] || fail "NRestarts is $(property quorvane NRestarts), expected 1"
second=$(main_pid)

note "systemctl stop quorvane stays stopped"
inside systemctl stop quorvane || fail "systemctl stop quorvane failed"
expect_state quorvane inactive
! inside kill -0 "$second" 2>/dev/null || fail "the daemon still runs after systemctl stop"
sleep 7  # longer than RestartSec
expect_state quorvane inactive
[ "$(main_pid)" = 0 ] || fail "a daemon runs again after systemctl stop"

note "the journal holds the event lines of the log file"
inside cat /var/log/quorvane.log.1 /var/log/quorvane.log >"$work/quorvane.log"
messages "$work/quorvane.log" >"$work/log.messages"
printf '%s\n' "catalogue reloaded; watching 2 services" "nginx was down; restarted successfully" \
    "catalogue reloaded; watching 2 services" >"$work/expected"
diff -u "$work/expected" "$work/log.messages" >&2 || fail "unexpected event lines in the log files"
# What `journalctl -u quorvane -o cat` shows: the manager's lines about the unit ("Started
# ...") and the daemon's own output, which must be exactly the event lines of the log files.
journal_complete() {
    inside journalctl -u quorvane -o cat --no-pager >"$work/journal" 2>"$work/journal.err" &&
        [ "$(grep -c '^[0-9]\{4\}-.*Z ' "$work/journal")" -ge 3 ]
}
waitfor 20 journal_complete || fail "the journal holds too few lines of quorvane: $(cat "$work/journal" "$work/journal.err")"
grep '^[0-9]\{4\}-.*Z ' "$work/journal" >"$work/journal.events" || true
messages "$work/journal.events" >"$work/journal.messages"
diff -u "$work/log.messages" "$work/journal.messages" >&2 ||
    fail "the event lines of journalctl -u quorvane -o cat differ from those of the log file"
# Everything the daemon itself wrote (standard output and error) went to the journal:
# nothing but the event lines.
inside journalctl _SYSTEMD_UNIT=quorvane.service -o cat --no-pager >"$work/daemon.journal"
messages "$work/daemon.journal" >"$work/daemon.messages"
diff -u "$work/log.messages" "$work/daemon.messages" >&2 ||
    fail "the daemon's output in the journal differs from the event lines of the log file"
echo "PASS"
