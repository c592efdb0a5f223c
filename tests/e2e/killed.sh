#!/bin/sh
# A scenario that ctest ends at its time limit leaves nothing behind. The tick scenario, which
# waits for a real tick, runs as ctest would run it with a limit of 45 s (longer where its
# manager was not booted by then) and is SIGKILLed at that limit as ctest does; 15 s later no
# process, record or cgroup of it remains. Then a run killed outright once its manager is up,
# everything but that manager: the sweep that starts the next run ends the manager through
# the records the run kept.
#   killed.sh QUORVANE SCRATCH
set -eu
[ $# -eq 2 ] || { echo "usage: $0 QUORVANE SCRATCH" >&2; exit 2; }
e2e_dir=$(cd "$(dirname "$0")" && pwd)
qm=$e2e_dir/isolated-manager
. "$e2e_dir/../support/suite.sh"
quorvane=$1
work=$2/killed
nested=$work/scratch
after_run() { "$qm" sweep "$nested/tick/state"; }
if ! in_body; then
    "$qm" required || exit $?
    after_run
    bounded after_run "$0" "$@"
fi
rm -rf "$work"
mkdir -p "$nested"
fail() { echo "FAIL: $*"; exit 1; }
trap 'status=$?; trap - EXIT; after_run; exit $status' EXIT
trap 'exit 130' INT TERM

# The scenario as ctest runs it (its own limits from the environment ctest would set).
scenario() {
    QTEST_TIME_LIMIT=$1 QTEST_LIFETIME=$1 TMPDIR=$work "$e2e_dir/tick.sh" "$quorvane" "$nested" \
        >"$work/$2.out" 2>&1 &
    scenario_pid=$!
}
# Its processes other than the booted ones: the run ctest started, its bound and its body
# (those of the scenario with this scratch directory: e2e.tick may run beside this test).
runs() {
    for cmdline in $(grep -lsa "$nested" /proc/[0-9]*/cmdline); do
        tr '\0' ' ' <"$cmdline" 2>/dev/null | grep -qF "/tick.sh $quorvane $nested" || continue
        pid=${cmdline#/proc/}
        echo "${pid%/cmdline}"
    done
}

# What this shows needs a manager booted when the limit comes: on a machine too loaded to boot
# it within the bound, the run is made again with a longer limit.
for limit in 45 90 180; do
    if [ "$limit" -ge 90 ]; then bound=$((limit - 30)); else bound=$((limit * 2 / 3)); fi
    note "tick.sh with a time limit of $limit s, SIGKILLed at $limit s"
    scenario "$limit" limited
    sleep "$limit"
    kill -KILL "$scenario_pid" 2>/dev/null || true
    sleep 15
    found=$(leftovers "$nested")
    [ -z "$found" ] || fail "15 s after the kill, left behind:$found"
    grep -q "FAIL: ended after $bound s" "$work/limited.out" ||
        fail "the scenario was not ended by its own bound: $(cat "$work/limited.out")"
    [ ! -s "$nested/tick/state/booted" ] || break
    [ "$limit" != 180 ] || fail "the scenario was ended before it booted its manager, even with a limit of 180 s: $(cat "$work/limited.out")"
    note "its manager had not booted by its bound ($bound s): again with a longer limit"
done

note "tick.sh killed outright once its manager runs, then the next run's sweep"
# (A limit well past the boot: the run is killed, not ended by its own bound.)
scenario 600 outright
booted() { [ -f "$nested/tick/state/pid" ] && grep -q 'before the tick' "$work/outright.out"; }
waitfor "$patience" booted || fail "the scenario's manager did not come up: $(cat "$work/outright.out")"
# shellcheck disable=SC2046
kill -KILL $(runs) 2>/dev/null || true
sleep 1
manager=$(cat "$nested/tick/state/pid")
running "$manager" || fail "the manager did not outlive its run"
[ -n "$(leftovers "$nested")" ] || fail "the killed run left nothing to sweep"
"$qm" sweep "$nested/tick/state"
found=$(leftovers "$nested")
[ -z "$found" ] || fail "after the sweep, left behind:$found"
! running "$manager" || fail "the manager $manager outlived the sweep"
echo "PASS"
