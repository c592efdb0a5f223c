#!/bin/sh
# A failed unit whose restart the manager refuses (it is past its start limit): one
# "restart command failed" event per tick, with the exit status the real systemctl gives,
# and the daemon carries on.
. "$(dirname "$0")/common.sh"

unit mariadb <<'UNIT'
[Unit]
StartLimitIntervalSec=1h
StartLimitBurst=1

[Service]
ExecStart=/bin/sh -c 'exit 1'
UNIT
boot
inside systemctl start mariadb
waitfor 30 sh -c "[ \"\$('$qm' run '$state' systemctl is-active mariadb)\" = failed ]" ||
    fail "mariadb did not fail"
first_start=$(property mariadb ExecMainStartTimestampMonotonic)

note "the manager refuses a restart"
status=0
inside systemctl restart mariadb 2>"$work/refusal" || status=$?
[ "$status" -ne 0 ] || fail "the manager restarted mariadb past its start limit"
echo "systemctl restart exits $status: $(cat "$work/refusal")"

start_daemon 260
note "waiting for two ticks (120 s)"
waitfor 200 events_reach 2 || fail "two ticks did not log two events"
kill -HUP "$daemon_pid"
waitfor "$patience" events_reach 3 || fail "the daemon did not reload after the second tick"
expect_events \
    "mariadb restart command failed: exit status $status" \
    "mariadb restart command failed: exit status $status" \
    "catalogue reloaded; watching 1 services"
expect_state mariadb failed
[ "$(property mariadb ExecMainStartTimestampMonotonic)" = "$first_start" ] ||
    fail "mariadb was started again past its start limit"
daemon_running || fail "the daemon ended"
echo "PASS"
