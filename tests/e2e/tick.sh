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
# A PostgreSQL cluster as Debian enables it, healthy until its main process is killed.
debian_postgresql 15-main
boot
for name in nginx apache2 php8.2-fpm memcached nginx-debug postgresql; do
    inside systemctl start "$name" 2>/dev/null || true
done
note "before the tick"
failed_now() { for name in nginx apache2 php8.2-fpm nginx-debug; do
    [ "$(inside systemctl is-active "$name" || true)" = failed ] || return 1; done; }
waitfor "$patience" failed_now || fail "the units meant to fail are not all failed"
expect_state memcached active
expect_state redis-server inactive
decoy_start=$(property nginx-debug ExecMainStartTimestampMonotonic)
memcached_pid=$(property memcached MainPID)

expect_state postgresql@15-main active

# What systemctl says of the restart that fails, as the daemon will say it after its event.
inside systemctl restart apache2 2>"$work/refusal" && fail "apache2's restart succeeded"
expect_state apache2 failed
start_daemon 220
note "kill -9 of the cluster's main process while watched"
cluster_pid=$(property postgresql@15-main MainPID)
inside kill -KILL "$cluster_pid"
cluster_failed() { [ "$(inside systemctl is-active postgresql@15-main || true)" = failed ]; }
waitfor "$patience" cluster_failed || fail "the killed cluster did not fail"
note "waiting for the first tick (60 s)"
waitfor $((60 + patience)) events_reach 4 || fail "the first pass did not log four events"
sleep 1
expect_said "apache2 restart: $(one_line "$work/refusal")"
expect_events \
    "nginx was down; restarted successfully" \
    "apache2 restart command failed: exit status 1" \
    "php8.2-fpm still down after restart" \
    "postgresql@15-main was down; restarted successfully"

note "after the tick"
expect_state nginx active
expect_state postgresql@15-main active
[ "$(property postgresql@15-main MainPID)" != "$cluster_pid" ] || fail "the cluster was not restarted"
expect_state apache2 failed
expect_state php8.2-fpm failed
expect_state nginx-debug failed
[ "$(property nginx-debug ExecMainStartTimestampMonotonic)" = "$decoy_start" ] ||
    fail "the decoy nginx-debug was started again"
expect_state redis-server inactive
[ "$(property memcached MainPID)" = "$memcached_pid" ] || fail "the healthy memcached was restarted"
daemon_running || fail "the daemon ended"
echo "PASS"
