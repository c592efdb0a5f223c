#!/bin/sh
# Runs after every other end-to-end scenario: no manager, daemon or lifetime guard of theirs
# may still run, and no cgroup of theirs may remain.
set -eu
scratch=$1
quorvane=$(readlink -f "$2")
host_pids=$(readlink /proc/self/ns/pid)
leftovers=""
# (The bracket keeps grep from finding its own command line.)
for cmdline in $(grep -lsa "$scratch/[a-z]" /proc/[0-9]*/cmdline); do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    [ "$pid" != $$ ] || continue
    leftovers="$leftovers $pid($(tr '\0' ' ' 2>/dev/null <"$cmdline" | cut -c1-80))"
done
# A daemon of this build in another PID namespace was started by a scenario.
for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    [ "$(readlink "$exe" 2>/dev/null)" = "$quorvane" ] || continue
    [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" != "$host_pids" ] || continue
    leftovers="$leftovers $pid(quorvane in a scenario's namespace)"
done
for record in "$scratch"/*/state/pid "$scratch"/*/state/cgroup; do
    [ -e "$record" ] && leftovers="$leftovers $record"
done
if [ -n "$leftovers" ]; then
    echo "FAIL: left behind:$leftovers"
    exit 1
fi
echo "PASS: no manager, daemon or cgroup left behind"
