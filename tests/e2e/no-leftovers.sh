#!/bin/sh
# Runs after every other end-to-end scenario: no manager, daemon or lifetime guard of theirs
# may still run, and no cgroup of theirs may remain (every one they were given is recorded in
# STATE/booted). A cgroup with a process left in it cannot have been removed, so this also
# finds a daemon left in a scenario's namespace.
set -eu
scratch=$1
if [ -d /sys/fs/cgroup/unified ]; then unified=/sys/fs/cgroup/unified; else unified=/sys/fs/cgroup; fi
leftovers=""
# (The bracket keeps grep from finding its own command line.)
for cmdline in $(grep -lsa "$scratch/[a-z]" /proc/[0-9]*/cmdline); do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    [ "$pid" != $$ ] || continue
    leftovers="$leftovers $pid($(tr '\0' ' ' 2>/dev/null <"$cmdline" | cut -c1-80))"
done
for record in "$scratch"/*/state/pid "$scratch"/*/state/cgroup; do
    [ -e "$record" ] && leftovers="$leftovers $record"
done
for booted in "$scratch"/*/state/booted; do
    [ -f "$booted" ] || continue
    while read -r name; do
        [ ! -d "$unified/$name" ] || leftovers="$leftovers $unified/$name(from $booted)"
    done <"$booted"
done
if [ -n "$leftovers" ]; then
    echo "FAIL: left behind:$leftovers"
    exit 1
fi
echo "PASS: no manager, daemon or cgroup left behind"
