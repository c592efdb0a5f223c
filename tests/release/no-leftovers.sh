#!/bin/sh
# Runs after every other release test: no booted system, build or mmdebstrap of theirs may
# still run, no cgroup or mount of theirs may remain; then the roots made for this run go.
. "$(dirname "$0")/lib.sh"
leftovers=""
# (The bracket keeps grep from finding its own command line.)
for cmdline in $(grep -lsa "$QR_SCRATCH/[a-z]" /proc/[0-9]*/cmdline); do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    [ "$pid" != $$ ] || continue
    leftovers="$leftovers $pid($(tr '\0' ' ' 2>/dev/null <"$cmdline" | cut -c1-100))"
done
for dir in "$QR_SCRATCH"/*/state; do
    [ -d "$dir" ] || continue
    groups=$("$booter" cgroups "$dir")
    [ -z "$groups" ] || leftovers="$leftovers $(echo "$groups" | tr '\n' ' ')"
done
mounts=$(awk -v dir="$QR_SCRATCH/" 'index($5, dir) == 1 { print $5 }' /proc/self/mountinfo)
[ -z "$mounts" ] || leftovers="$leftovers mounts: $(echo "$mounts" | tr '\n' ' ')"
for record in "$QR_SCRATCH"/*/state/pid "$QR_SCRATCH"/*/state/cgroup; do
    [ -e "$record" ] && leftovers="$leftovers $record"
done
if [ -n "$leftovers" ]; then
    echo "FAIL: left behind:$leftovers"
    exit 1
fi
remove_tree "$QR_ROOTS"
echo "PASS: nothing booted, mounted or running left behind; roots removed"
