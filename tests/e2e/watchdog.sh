#!/bin/sh
# The manager's watchdog over the shipped unit, used unchanged (WatchdogSec=3min), under the
# real manager with a real journald. A daemon that answers is never ended: it runs idle for
# more than the watchdog time, the manager hears WATCHDOG=1 at every tick, and between two
# ticks the daemon does not wake at all (no context switch, no message), since the tick
# carries it. Then the shipped unit's story of a frozen daemon (suite.sh,
# frozen_daemon_restarted): stopped with SIGSTOP from the host, it is ended by the
# manager and started again, NRestarts 1, and nginx, killed meanwhile, is restarted at the
# new daemon's first tick, the one event of the whole run.
. "$(dirname "$0")/common.sh"
[ $# -ge 3 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE"
cp "$3" "$units/quorvane.service"
sleeping_unit nginx
with_journal
boot

inside systemctl start nginx || fail "systemctl start nginx failed"
inside systemctl start quorvane || fail "systemctl start quorvane failed"
started=$(date +%s)
first=$(main_pid)
[ "$(property quorvane WatchdogUSec)" = 3min ] ||
    fail "WatchdogUSec is $(property quorvane WatchdogUSec), expected 3min"
[ "$(property quorvane TimeoutAbortUSec)" = 30s ] ||
    fail "TimeoutAbortUSec is $(property quorvane TimeoutAbortUSec), expected 30s"
[ "$(status_text)" = "watching 1 service: nginx" ] || fail "StatusText is '$(status_text)'"

daemon=$(host_pid "$first")
[ -n "$daemon" ] || fail "no process of the host is the daemon's main process $first"

# What the daemon's wakes leave behind, from the host's /proc: its context switches, voluntary
# and not, and the system call it is in with its arguments; and the time since boot, which
# runs as the timerfd's clock (tick_in) does, but in a suspend.
switches() { awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n }' "/proc/$daemon/status"; }
in_call() { cat "/proc/$daemon/syscall"; }
now() { cut -d' ' -f1 /proc/uptime; }
# The daemon is blocked waiting, with no child: between ticks, in its loop's wait.
blocked() {
    grep -q '^State:.S' "/proc/$daemon/status" && [ "$(cut -d' ' -f1 "/proc/$daemon/syscall")" != running ] &&
        [ -z "$(cat "/proc/$daemon/task/"*/children)" ]
}
last_ping() { property quorvane WatchdogTimestampMonotonic; }

# One gap between two ticks, from the daemon blocked after a tick until shortly before the
# next (6 s, and twice what reading the start took: a loaded machine's reads are slow): no
# context switch and the same system call at the end, and no WATCHDOG=1 that the manager
# heard meanwhile. It counts only when its end was read before the next tick was due (the
# timerfd's time left at the start, on the same clock); said_gaps counts those. At its start
# the manager has heard WATCHDOG=1 at the tick before (one later than at the gap before).
said_gaps=0
previous_ping=0
gap() {
    waitfor "$patience" blocked || fail "the daemon is not waiting between ticks: $(grep '^State' "/proc/$daemon/status")"
    start=$(now)
    left=$(tick_in "$daemon")
    start_switches=$(switches)
    start_call=$(in_call)
    start_ping=$(last_ping)
    [ "$start_ping" -gt "$previous_ping" ] ||
        fail "the manager heard no WATCHDOG=1 at the tick ($previous_ping, then $start_ping)"
    previous_ping=$start_ping
    sleep "$(awk -v left="$left" -v start="$start" -v read="$(now)" \
        'BEGIN { s = left - 6 - 2 * (read - start); print (s > 0 ? s : 0) }')"
    running "$daemon" ||
        fail "the daemon ended between two ticks: MainPID $(main_pid), NRestarts $(property quorvane NRestarts)"
    end_switches=$(switches)
    end_call=$(in_call)
    end_ping=$(last_ping)
    end=$(now)
    span=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    if awk -v start="$start" -v left="$left" -v end="$end" 'BEGIN { exit !(end < start + left - 0.5) }'; then
        [ "$end_switches" = "$start_switches" ] && [ "$end_call" = "$start_call" ] ||
            fail "the idle daemon woke between two ticks: $start_switches then $end_switches context switches, in '$start_call' then '$end_call'"
        [ "$end_ping" = "$start_ping" ] ||
            fail "the manager heard WATCHDOG=1 between two ticks ($start_ping, then $end_ping)"
        said_gaps=$((said_gaps + 1))
        note "no wake and no WATCHDOG=1 for $span s, up to $(awk -v start="$start" -v left="$left" -v end="$end" 'BEGIN { printf "%.1f", start + left - end }') s before the next tick"
    else
        note "this gap was read too late to count ($span s of $left)"
    fi
}
tick_passed() { awk -v start="$start" -v left="$left" -v now="$(now)" 'BEGIN { exit !(now > start + left + 1) }'; }

note "idle for more than the watchdog time: WATCHDOG=1 at every tick, no wake between them"
while :; do
    gap
    # At least 20 s more than the watchdog time, idle, and never ended.
    [ $(($(date +%s) - started)) -lt 200 ] || [ "$said_gaps" -lt 2 ] || break
    [ $(($(date +%s) - started)) -lt 300 ] || fail "only $said_gaps gaps between ticks could be read in time"
    waitfor "$patience" tick_passed || fail "no tick came"
done
[ "$(property quorvane NRestarts)" = 0 ] || fail "NRestarts is $(property quorvane NRestarts) after $(($(date +%s) - started)) s idle"
[ "$(main_pid)" = "$first" ] || fail "the daemon was replaced while idle ($first -> $(main_pid))"
! inside journalctl -u quorvane -o cat --no-pager | grep 'Watchdog timeout' ||
    fail "the manager's watchdog ended the idle daemon"
note "idle for $(($(date +%s) - started)) s, never ended: NRestarts 0"

frozen_daemon_restarted
log_copy
messages "$work/quorvane.log" >"$work/log.messages"
echo "nginx was down; restarted successfully" >"$work/expected"
diff -u "$work/expected" "$work/log.messages" >&2 || fail "unexpected event lines in the log file"
status_text | grep -Eq '^watching 1 service: nginx; last check [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$' ||
    fail "StatusText is '$(status_text)'"
echo "PASS"
