#!/bin/sh
# Failed units whose restart the manager refuses: one past its start limit, one masked after
# it failed. One "restart command failed" event per tick for each, with the exit status the
# real systemctl gives, and after each the manager's reason on standard error as systemctl
# said it; the daemon carries on.
. "$(dirname "$0")/common.sh"

unit mariadb <<'UNIT'
[Unit]
StartLimitIntervalSec=1h
StartLimitBurst=1

[Service]
ExecStart=/bin/sh -c 'exit 1'
UNIT
unit fail2ban <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'exit 1'
UNIT
boot
# Masked first: masking reloads the manager, which would forget mariadb's start count.
inside systemctl start fail2ban || true
waitfor "$patience" sh -c "[ \"\$('$qm' run '$state' systemctl is-active fail2ban)\" = failed ]" ||
    fail "fail2ban did not fail"
# As `systemctl mask` does, in the one unit directory this manager reads.
inside sh -c 'ln -sf /dev/null /run/qtest/units/fail2ban.service && systemctl daemon-reload' ||
    fail "masking fail2ban failed"
[ "$(property fail2ban LoadState)" = masked ] || fail "fail2ban is $(property fail2ban LoadState)"
expect_state fail2ban failed
inside systemctl start mariadb
waitfor "$patience" sh -c "[ \"\$('$qm' run '$state' systemctl is-active mariadb)\" = failed ]" ||
    fail "mariadb did not fail"
first_start=$(property mariadb ExecMainStartTimestampMonotonic)

note "the manager refuses a restart"
status=0
inside systemctl restart mariadb 2>"$work/refusal" || status=$?
[ "$status" -ne 0 ] || fail "the manager restarted mariadb past its start limit"
echo "systemctl restart exits $status: $(cat "$work/refusal")"
masked=0
inside systemctl restart fail2ban 2>"$work/masked" || masked=$?
[ "$masked" -ne 0 ] || fail "the manager restarted the masked fail2ban"
echo "systemctl restart exits $masked: $(cat "$work/masked")"
grep -q masked "$work/masked" || fail "systemctl gave no reason for the masked unit"

start_daemon 260
note "waiting for two ticks (120 s)"
waitfor $((120 + patience)) events_reach 4 || fail "two ticks did not log four events"
kill -HUP "$daemon_pid"
waitfor "$patience" events_reach 5 || fail "the daemon did not reload after the second tick"
refusal=$(one_line "$work/refusal")
masking=$(one_line "$work/masked")
expect_said "mariadb restart: $refusal" "fail2ban restart: $masking" \
    "mariadb restart: $refusal" "fail2ban restart: $masking"
expect_events \
    "mariadb restart command failed: exit status $status" \
    "fail2ban restart command failed: exit status $masked" \
    "mariadb restart command failed: exit status $status" \
    "fail2ban restart command failed: exit status $masked" \
    "catalogue reloaded; watching 2 services"
expect_state mariadb failed
expect_state fail2ban failed
[ "$(property mariadb ExecMainStartTimestampMonotonic)" = "$first_start" ] ||
    fail "mariadb was started again past its start limit"
daemon_running || fail "the daemon ended"
echo "PASS"
