#!/bin/sh
# What a check pass costs per watched unit against the real manager, under the shipped unit in
# isolated managers (tests/e2e/isolated-manager): one manager for each N, all of them up at
# once so that every size is measured in the same minutes (a shared machine's load moves
# from one minute to the next), each with N healthy services that the catalogue's `php*-fpm`
# matches (php1-fpm ... phpN-fpm, each `/bin/sleep infinity`), started. Then:
#   - the question a pass asks of each watched unit, `systemctl is-failed --quiet UNIT`, run
#     from this shell into a manager's namespaces, its N units in turn: BATCHES rounds, in
#     each for every N a batch of CALLS calls next to an empty batch (the same loop without
#     the call, order alternating), run in a cgroup of their own below the manager's; per
#     call the wall time, the CPU of the children (their cgroup's cpu.stat) and of the
#     manager (its init.scope's: PID 1 alone), the empty batch's taken off; the median over
#     the rounds;
#   - the same for what a failed unit gets on top, `systemctl restart` and `systemctl
#     is-active --quiet`, here of an active unit outside the catalogue (a stop and a start,
#     where a failed unit's restart has only the start; the restarted service's own start is
#     in its cgroup and not counted);
#   - the shipped daemon, started as the unit (`systemctl start quorvane`) in every manager,
#     one after the other 60/S s apart for S sizes so that no two passes meet, through TICKS
#     real 60-s ticks: the CPU of its cgroup (the daemon and every child it runs) and of the
#     manager in each pass, read from the cgroups 30/S s after its tick (nothing asks the
#     manager anything meanwhile); per pass and per unit, the median over the passes. Each
#     daemon's status must then say that it watches N services and that its last check came
#     at the last tick, before it was read; its log must stay empty (no unit found failed).
# Needs root. Every call is bounded, each manager lives at most 60 * TICKS + 1800 s; the
# managers are stopped and the scratch directory made under SCRATCH removed at the end, even
# on Ctrl-C. Prints two tables; takes about 6 minutes at the defaults.
#
#   bench/check-cost.sh [--ticks K] [--batches B] [--calls M] QUORVANE UNITFILE SCRATCH [N...]
#       (defaults: 3 ticks, 9 rounds of 50 calls, N: 1 10 100, at most 6 sizes; --ticks 0
#       starts the daemons and checks their status without waiting for a tick: a smoke run)
set -eu
usage() {
    echo "usage: $0 [--ticks K] [--batches B] [--calls M] QUORVANE UNITFILE SCRATCH [N...]" >&2
    exit 2
}
ticks=3
batches=9
calls=50
while [ $# -gt 0 ]; do
    case $1 in
        --ticks | --batches | --calls)
            [ $# -ge 2 ] && [ "$2" -ge 0 ] 2>/dev/null || usage
            eval "${1#--}=\$2"
            shift 2
            ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -ge 3 ] && [ "$batches" -ge 1 ] && [ "$calls" -ge 1 ] || usage
quorvane=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shipped=$2
[ -f "$shipped" ] || { echo "no unit file $shipped" >&2; exit 1; }
mkdir -p "$3"
scratch=$(cd "$3" && pwd)/check-cost-$$
shift 3
[ $# -gt 0 ] || set -- 1 10 100
[ $# -le 6 ] || usage
sizes=""
for count in "$@"; do
    [ "$count" -ge 1 ] 2>/dev/null || usage
    case " $sizes " in *" $count "*) usage ;; esac
    sizes="$sizes $count"
done
# The daemons start 60/S s apart for S sizes, so that no two passes meet; without a tick to
# wait for, they need not be apart.
apart=$((60 / $#))
[ "$ticks" -gt 0 ] || apart=0
qm=$(cd "$(dirname "$0")/../tests/e2e" && pwd)/isolated-manager
"$qm" usable >/dev/null || { echo "cannot boot an isolated manager here: $("$qm" usable)" >&2; exit 1; }
sleeper=""
cleanup() {
    status=$?
    trap - EXIT INT TERM
    [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true
    for count in $sizes; do
        [ ! -d "$scratch/$count/state" ] || "$qm" stop "$scratch/$count/state" >/dev/null 2>&1 || true
    done
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s%N; }
# sleep_until T: sleeps until second T of the epoch, in a way that a signal cuts short.
sleep_until() {
    left=$(($1 - $(date +%s)))
    [ "$left" -gt 0 ] || return 0
    sleep "$left" &
    sleeper=$!
    wait "$sleeper" || true
    sleeper=""
}
load() { cut -d' ' -f1 /proc/loadavg; }
# inside N COMMAND...: COMMAND inside the manager with N units.
inside() {
    into=$scratch/$1/state
    shift
    "$qm" run "$into" "$@"
}
# The cgroup2 hierarchy the isolated managers' cgroups are made in (the unified one of a
# hybrid host); below it, each manager's own, which isolated-manager recorded in STATE/cgroup.
if [ -d /sys/fs/cgroup/unified ]; then hierarchy=/sys/fs/cgroup/unified; else hierarchy=/sys/fs/cgroup; fi
own() { echo "$hierarchy/$(cat "$scratch/$1/state/cgroup")"; }
usec() { awk '$1 == "usage_usec" { print $2 }' "$1/cpu.stat"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }

# batch N BODY: runs BODY CALLS times in one shell inside the manager with N units, with
# $unit the next of its units each time; its processes (the shell and everything it starts,
# from isolated-manager on) in that manager's cgroup check-cost. Prints its wall time in ns,
# its CPU and the manager's meanwhile in µs.
batch() {
    meter=$(own "$1")/check-cost
    manager=$(own "$1")/init.scope
    c0=$(usec "$meter")
    m0=$(usec "$manager")
    t0=$(now)
    # shellcheck disable=SC2016
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$meter" "$qm" run "$scratch/$1/state" \
        sh -c 'i=0; while [ "$i" -lt "$1" ]; do unit=php$((i % $2 + 1))-fpm; '"$2"'; i=$((i + 1)); done' \
        sh "$calls" "$1" >/dev/null || { echo "a batch of '$2' failed at $1 units" >&2; exit 1; }
    t1=$(now)
    echo "$((t1 - t0)) $(($(usec "$meter") - c0)) $(($(usec "$manager") - m0))"
}

# measure NAME BODY: BATCHES rounds, in each for every N a batch of BODY and an empty one
# (order alternating), into N/NAME: per call of BODY the median difference: wall time, the
# children's CPU, the manager's and the two together, in ms.
measure() {
    for count in $sizes; do : >"$scratch/$count/$1.diffs"; done
    round=1
    while [ "$round" -le "$batches" ]; do
        for count in $sizes; do
            if [ $((round % 2)) = 1 ]; then
                full=$(batch "$count" "$2")
                empty=$(batch "$count" :)
            else
                empty=$(batch "$count" :)
                full=$(batch "$count" "$2")
            fi
            echo "$full $empty" >>"$scratch/$count/$1.diffs"
        done
        round=$((round + 1))
    done
    for count in $sizes; do
        diffs=$scratch/$count/$1.diffs
        wall=$(awk -v c="$calls" '{ print ($1 - $4) / c / 1e6 }' "$diffs" | median)
        child=$(awk -v c="$calls" '{ print ($2 - $5) / c / 1e3 }' "$diffs" | median)
        mgr=$(awk -v c="$calls" '{ print ($3 - $6) / c / 1e3 }' "$diffs" | median)
        both=$(awk -v c="$calls" '{ print ($2 + $3 - $5 - $6) / c / 1e3 }' "$diffs" | median)
        printf '%-10s %-10s %-12s %-10s' "$(ms "$wall") ms" "$(ms "$child") ms" "$(ms "$mgr") ms" \
            "$(ms "$both") ms" >"$scratch/$count/$1"
    done
}

load_before=$(load)
lifetime=$((60 * ticks + 1800))
for count in $sizes; do
    units=$scratch/$count/units
    state=$scratch/$count/state
    mkdir -p "$units" "$state"
    cp "$shipped" "$units/quorvane.service"
    i=1
    while [ "$i" -le "$count" ]; do
        printf '[Unit]\nDescription=generated unit %s\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n' \
            "$i" >"$units/php$i-fpm.service"
        i=$((i + 1))
    done
    printf '[Unit]\nDescription=restarted again and again\nStartLimitIntervalSec=0\n[Service]\nExecStart=/bin/sleep infinity\n' \
        >"$units/restarted.service"
    QTEST_LIFETIME=$lifetime "$qm" start "$state" "$units" "$quorvane" >/dev/null
    mkdir "$(own "$count")/check-cost"
    inside "$count" sh -c ': >/var/log/quorvane.log'
    names=$(seq 1 "$count" | sed 's/.*/php&-fpm/')
    # shellcheck disable=SC2086
    QTEST_LIMIT=120 inside "$count" systemctl start $names restarted
    # shellcheck disable=SC2086
    active=$(QTEST_LIMIT=120 inside "$count" systemctl is-active $names | grep -c '^active$') || true
    [ "$active" = "$count" ] || { echo "only $active of $count units are active" >&2; exit 1; }
done

# shellcheck disable=SC2016
measure is-failed 'systemctl is-failed --quiet "$unit"'
measure restart 'systemctl restart restarted && systemctl is-active --quiet restarted'

# The daemons, $apart s apart; tick k of one started at B comes 60 * k s after it started,
# which was after B: each pass is read $apart / 2 s after its tick, from the cgroups alone.
: >"$scratch/readings"
first=$(($(date +%s) + 2))
index=0
for count in $sizes; do
    sleep_until $((first + apart * index))
    begun=$(date +%s)
    echo "$begun" >"$scratch/$count/begun"
    QTEST_LIMIT=120 inside "$count" systemctl start quorvane
    : >"$scratch/$count/passes"
    echo "$(usec "$(own "$count")/system.slice/quorvane.service") $(usec "$(own "$count")/init.scope")" \
        >"$scratch/$count/read"
    k=1
    while [ "$k" -le "$ticks" ]; do
        echo "$((begun + 60 * k + apart / 2)) $count" >>"$scratch/readings"
        k=$((k + 1))
    done
    index=$((index + 1))
done
sort -n "$scratch/readings" >"$scratch/schedule"
while read -r at count; do
    sleep_until "$at"
    d1=$(usec "$(own "$count")/system.slice/quorvane.service")
    m1=$(usec "$(own "$count")/init.scope")
    read -r d0 m0 <"$scratch/$count/read"
    echo "$((d1 - d0)) $((m1 - m0))" >>"$scratch/$count/passes"
    echo "$d1 $m1" >"$scratch/$count/read"
done <"$scratch/schedule"
load_after=$(load)

for count in $sizes; do
    status=$(inside "$count" systemctl show -P StatusText quorvane)
    case $status in
        "watching $count service: "* | "watching $count services: "*) ;;
        *) echo "at $count units the daemon's status is '$status'" >&2; exit 1 ;;
    esac
    begun=$(cat "$scratch/$count/begun")
    if [ "$ticks" -gt 0 ]; then
        last=$(date -u -d "$(echo "$status" | sed -n 's/.*; last check \([0-9T:-]*\)Z.*/\1/p')" +%s) ||
            { echo "at $count units no last check in '$status'" >&2; exit 1; }
        [ "$last" -ge $((begun + 60 * ticks - 1)) ] && [ "$last" -le $((begun + 60 * ticks + apart / 2)) ] ||
            { echo "at $count units the last check was not the tick $ticks before its reading: '$status'" >&2; exit 1; }
        passes=$scratch/$count/passes
        daemon=$(awk '{ print $1 / 1e3 }' "$passes" | median)
        mgr=$(awk '{ print $2 / 1e3 }' "$passes" | median)
        both=$(awk -v n="$count" '{ print ($1 + $2) / 1e3 / n }' "$passes" | median)
        printf '%-16s %-17s %-14s' "$(ms "$daemon") ms" "$(ms "$mgr") ms" "$(ms "$both") ms" >"$scratch/$count/pass"
    else
        printf '%-16s %-17s %-14s' - - - >"$scratch/$count/pass"
    fi
    [ "$(inside "$count" systemctl show -P NRestarts quorvane)" = 0 ] ||
        { echo "quorvane was restarted at $count units" >&2; exit 1; }
    [ -z "$(inside "$count" cat /var/log/quorvane.log)" ] ||
        { echo "at $count units the daemon logged events" >&2; exit 1; }
done

echo "systemctl is-failed --quiet UNIT, per call (medians of $batches rounds of $calls calls); the daemon's"
echo "passes, each read alone (medians of $ticks):"
printf '%-6s %-10s %-10s %-12s %-10s | %-16s %-17s %s\n' units "wall/call" "child CPU" "manager CPU" \
    "CPU/call" "daemon CPU/pass" "manager CPU/pass" "CPU/pass/unit"
for count in $sizes; do
    printf '%-6s %s | %s\n' "$count" "$(cat "$scratch/$count/is-failed")" "$(cat "$scratch/$count/pass")"
done
echo "systemctl restart + systemctl is-active --quiet of an active unit, per pair (what a failed unit"
echo "gets on top):"
printf '%-6s %-10s %-10s %-12s %s\n' units "wall/pair" "child CPU" "manager CPU" "CPU/pair"
for count in $sizes; do
    printf '%-6s %s\n' "$count" "$(cat "$scratch/$count/restart")"
done
echo "machine: $(nproc) cores, load average (1 min) $load_before before, $load_after after," \
    "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
