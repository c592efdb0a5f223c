#!/bin/sh
# One real 60-second tick against the real manager: each outcome of a check, for units in
# the states an administrator meets, and the units the daemon must leave alone.
. "$(dirname "$0")/common.sh"

# Fails on its first start, runs from the second on (its state survives in /run).
unit nginx <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'if [ -e /run/nginx.started ]; then exec /bin/sleep infinity; fi; : >/run/nginx.started; exit 1'
UNIT
# Its restart command itself fails.
unit apache2 <<'UNIT'
[Service]
Type=oneshot
ExecStart=/bin/false
UNIT
# Started fine every time, gone again at once.
unit php8.2-fpm <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'exit 1'
UNIT
# Healthy.
unit memcached <<'UNIT'
[Service]
ExecStart=/bin/sleep infinity
UNIT
# Installed, never started: inactive, not failed.
unit redis-server <<'UNIT'
[Service]
ExecStart=/bin/sleep infinity
UNIT
# Failed, but in no catalogue entry.
unit nginx-debug <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'exit 1'
UNIT
boot
for name in nginx apache2 php8.2-fpm memcached nginx-debug; do
    inside systemctl start "$name" 2>/dev/null || true
done
note "before the tick"
failed_now() { for name in nginx apache2 php8.2-fpm nginx-debug; do
    [ "$(inside systemctl is-active "$name" || true)" = failed ] || return 1; done; }
waitfor 30 failed_now || fail "the units meant to fail are not all failed"
expect_state memcached active
expect_state redis-server inactive
decoy_start=$(property nginx-debug ExecMainStartTimestampMonotonic)
memcached_pid=$(property memcached MainPID)

start_daemon 220
note "waiting for the first tick (60 s)"
waitfor 150 events_reach 3 || fail "the first pass did not log three events"
sleep 1
expect_events \
    "nginx was down; restarted successfully" \
    "apache2 restart command failed: exit status 1" \
    "php8.2-fpm still down after restart"

note "after the tick"
expect_state nginx active
expect_state apache2 failed
expect_state php8.2-fpm failed
expect_state nginx-debug failed
[ "$(property nginx-debug ExecMainStartTimestampMonotonic)" = "$decoy_start" ] ||
    fail "the decoy nginx-debug was started again"
expect_state redis-server inactive
[ "$(property memcached MainPID)" = "$memcached_pid" ] || fail "the healthy memcached was restarted"
daemon_running || fail "the daemon ended"
echo "PASS"
