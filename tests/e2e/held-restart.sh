#!/bin/sh
# A restart that never returns, under the real manager and the shipped unit: docker as Debian
# ships it has TimeoutStartSec=0, so a dockerd that hangs before it is ready holds
# `systemctl restart docker` for ever. Here a Type=notify docker that fails once, then hangs
# in its start. The daemon under test ends the call at its restart limit (20 s in this
# build, 20 minutes as shipped): at the first real tick the pass restarts the failed nginx,
# says "docker restart command failed: no answer in 20 s" after the status named the held
# call, and restarts the failed fail2ban after it in the same pass; at the next tick docker,
# still activating, is left to its job. The daemon itself is never restarted, though a drop-in
# gives it a watchdog time (8 s) far shorter than the held call: it says WATCHDOG=1 while it
# waits, or the manager would end it.
. "$(dirname "$0")/common.sh"
[ $# -ge 4 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE SHORT_LIMITS_DAEMON"
cp "$3" "$units/quorvane.service"
quorvane=$4  # the binary the manager sees as /usr/sbin/quorvane
mkdir "$units/quorvane.service.d"
printf '[Service]\nWatchdogSec=8s\n' >"$units/quorvane.service.d/watchdog.conf"

unit docker <<'UNIT'
[Service]
Type=notify
TimeoutStartSec=0
ExecStart=/bin/sh -c 'if [ -e /run/docker.started ]; then exec /bin/sleep infinity; fi; : >/run/docker.started; exit 1'
UNIT
for name in nginx fail2ban; do
    unit "$name" <<UNIT
[Service]
ExecStart=/bin/sh -c 'if [ -e /run/$name.started ]; then exec /bin/sleep infinity; fi; : >/run/$name.started; exit 1'
UNIT
done
with_journal
boot
for name in nginx docker fail2ban; do
    inside systemctl start "$name" 2>/dev/null || true
    expect_state "$name" failed
done

inside systemctl start quorvane || fail "systemctl start quorvane failed"
first=$(main_pid)
[ "$(status_text)" = "watching 3 services: nginx docker fail2ban" ] ||
    fail "StatusText is '$(status_text)'"
[ "$(property quorvane WatchdogUSec)" = 8s ] ||
    fail "WatchdogUSec is $(property quorvane WatchdogUSec), not the drop-in's 8s"
# Neither replaced nor restarted, and the manager's watchdog never ran out.
never_ended() {
    [ "$(main_pid)" = "$first" ] || fail "the daemon was replaced ($first -> $(main_pid)) $1"
    [ "$(property quorvane NRestarts)" = 0 ] || fail "NRestarts is $(property quorvane NRestarts) $1"
    ! inside journalctl -u quorvane -o cat --no-pager | grep 'Watchdog timeout' ||
        fail "the manager's watchdog ended the daemon $1"
}

note "waiting for the first tick (60 s after the start): the status names the held restart"
held() {
    status_text | grep -Eq '^watching 3 services: nginx docker fail2ban; restarting docker since [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'
}
waitfor $((60 + patience)) held || fail "the status never named the held restart: '$(status_text)'"
expect_state docker activating
passed() { status_text | grep -q '; last check '; }
waitfor "$patience" passed || fail "the pass did not end: StatusText is '$(status_text)'"
never_ended "during the held restart"
log_copy
messages "$work/quorvane.log" >"$work/log.messages"
printf '%s\n' "nginx was down; restarted successfully" \
    "docker restart command failed: no answer in 20 s" \
    "fail2ban was down; restarted successfully" >"$work/expected"
diff -u "$work/expected" "$work/log.messages" >&2 || fail "unexpected event lines after the first pass"
expect_state nginx active
expect_state fail2ban active

note "the next tick leaves the activating docker alone"
first_check=$(status_text)
second_pass() { passed && [ "$(status_text)" != "$first_check" ]; }
waitfor $((60 + patience)) second_pass || fail "no second pass: StatusText is '$(status_text)'"
log_copy
messages "$work/quorvane.log" >"$work/log.messages"
diff -u "$work/expected" "$work/log.messages" >&2 || fail "the second pass logged more"
expect_state docker activating
expect_state quorvane active
never_ended "by the end"
echo "PASS"
