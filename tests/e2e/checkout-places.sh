#!/bin/sh
# The README's commands must not depend on where the tree was cloned. A copy of the tree, as
# a fresh clone has it, is made in a unique directory under the host's /tmp (private inside the
# isolated manager) and one under /root (hidden from the shipped unit by ProtectHome=yes),
# each named quorvane-KEY-XXXXXX (KEY: suite_key of SCRATCH, by which e2e.no-leftovers knows
# them from another suite's, and checks that they are gone); from each, the demo boots its
# manager and starts the shipped unit with the daemon it builds there (scripts/demo
# --boot-only, which stops before the first check), and a real-manager scenario (discovery:
# the daemon started by hand, reloads) runs with that build and its scratch directory in the
# copy. Both copies are removed at the end. (The test runs with the host's /tmp, not one of
# its own: the copy there must be the host's.)
#   checkout-places.sh SCRATCH SOURCEDIR
set -eu
[ $# -eq 2 ] || { echo "usage: $0 SCRATCH SOURCEDIR" >&2; exit 2; }
scratch=$1
source_dir=$(cd "$2" && pwd)
qm=$(cd "$(dirname "$0")" && pwd)/isolated-manager
. "$(dirname "$0")/../support/suite.sh"
work=$scratch/checkout-places
# The copies this test made, each recorded here as soon as it exists, so that a run killed
# before its clean-up is swept by the next.
copies=$work/copies

# remove_copies: every recorded copy goes, after its managers (the demo and the scenario stop
# theirs on every exit; this is for a run cut short), and the record of every cgroup they were
# given stays in $work/state/booted, for no-leftovers, which checks that none remains.
remove_copies() {
    [ -f "$copies" ] || return 0
    while read -r copy; do
        case $copy in /tmp/quorvane-* | /root/quorvane-*) ;; *) continue ;; esac
        find "$copy" -path '*/state/booted' 2>/dev/null | while read -r record; do
            "$qm" sweep "${record%booted}" || true
            cat "$record" >>"$work/state/booted"
        done
        rm -rf "$copy"
    done <"$copies"
    rm -f "$copies"
}
after_run() { remove_copies; }
if ! in_body; then
    "$qm" required || exit $?
    mkdir -p "$work/state"
    remove_copies
    bounded after_run "$0" "$@"
fi

rm -rf "$work"
mkdir -p "$work/state"

cleanup() {
    status=$?
    trap - EXIT INT TERM
    remove_copies
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL: $*"
    exit 1
}

# export DIR: the tree as a clone has it, into DIR: the tracked files and the new ones that
# are not ignored; where the source is no git checkout, everything but the build trees.
export_tree() {
    if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
            tar --null -T - --ignore-failed-read -cf -) | tar -xf - -C "$1"
    else
        (cd "$source_dir" && tar --exclude='./build*' --exclude=./.git --exclude='./obj-*' \
            --exclude=./.cache -cf - .) | tar -xf - -C "$1"
    fi
}

for place in /tmp /root; do
    copy=$(mktemp -d "$place/quorvane-$(suite_key "$scratch")-XXXXXX")
    echo "$copy" >>"$copies"
    export_tree "$copy"
    [ -f "$copy/scripts/demo" ] || fail "the copy in $copy has no scripts/demo"

    note "$copy: scripts/demo --boot-only (builds the daemon there)"
    sh "$copy/scripts/demo" --boot-only >"$work/demo.out" 2>&1 ||
        { cat "$work/demo.out"; fail "the demo's boot failed from $copy"; }
    grep -q 'Active: active (running)' "$work/demo.out" ||
        { cat "$work/demo.out"; fail "the shipped unit did not run from $copy"; }
    grep -q 'Status: "watching 4 services: ' "$work/demo.out" ||
        { cat "$work/demo.out"; fail "the shipped unit reports no watched services from $copy"; }
    ! grep -q 'stays busy' "$work/demo.out" ||
        { cat "$work/demo.out"; fail "the demo's manager left its cgroup behind"; }

    note "$copy: the discovery scenario with the build and scratch there"
    mkdir -p "$copy/build-daemon/scratch"
    QTEST_TIME_LIMIT=240 "$copy/tests/e2e/discovery.sh" "$copy/build-daemon/quorvane" \
        "$copy/build-daemon/scratch" >"$work/scenario.out" 2>&1 ||
        { cat "$work/scenario.out"; fail "the discovery scenario failed from $copy"; }
done
note "PASS"
