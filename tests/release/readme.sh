#!/bin/sh
# The README's test command on a fresh Debian 13 machine run by its own systemd as PID 1, as a
# developer's VM or a hosted CI runner has it: the trixie root (made by running
# `sh scripts/install-deps` in it, make-root.sh) is booted, and from a clone of the commit
# under test in /root, `cmake --workflow --preset default` runs with CI=true (a skip is a
# failure there): the build, every unit test, the packaging tests (the package built with its
# build-time tests, its scripts, lintian) and every e2e scenario, whose isolated managers then
# run nested under the real PID 1. Then the demo's `--boot-only` from the same clone. The
# package that build made is kept in $QR_SCRATCH/debs for release.trixie.
. "$(dirname "$0")/lib.sh"
need_booting
fresh_work readme "$0" "$@"

note "booting the trixie root"
boot trixie
inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = trixie ]' || fail "the root is not trixie"
note "$(inside systemctl --version | head -1), $(inside g++ --version | head -1)"

# The commit under test, cloned as a contributor clones it; a tree with changes not yet
# committed is copied over the clone as a clone would have them (tracked files and new ones
# that are not ignored).
# (Made here, then copied in: git does not write through the /proc path of another root.)
clone=$rootfs/root/quorvane
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git clone --quiet --no-hardlinks "$source" "$work/clone"
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf -) | tar -xf - -C "$work/clone"
    note "cloned $(git -C "$source" rev-parse --short HEAD)$(git -C "$source" status --porcelain | grep -q . && echo ', with the changes of the working tree')"
else
    next_version_tree "$work/clone" ""
    note "copied the tree (no git checkout)"
fi
mkdir "$clone"
tar -C "$work/clone" -cf - . | tar -xf - -C "$clone"
rm -rf "$work/clone"

# As a service of the booted system, so that the run lives in one of its cgroups, where the
# e2e suite's managers can have cgroups of their own, and ends with its bound.
limit=$((QTEST_BOUND - 120))
readme_step() {
    QTEST_LIMIT=$((limit + 60)) inside systemd-run --quiet --wait --pipe --collect \
        --unit="$1" -p RuntimeMaxSec="$limit" -p WorkingDirectory=/root/quorvane \
        -E CI=true -E HOME=/root -E LANG=C.UTF-8 -E PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        sh -c "$2" </dev/null
}
note "cmake --workflow --preset default"
status=0
readme_step readme-tests 'cmake --workflow --preset default' >"$work/default.log" 2>&1 || status=$?
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$work/default.log" || true)
note "${summary:-no ctest summary}"
sed -n '/^Label Time Summary:/,/^Total Test time/p' "$work/default.log"
[ "$status" = 0 ] || fail "cmake --workflow --preset default exits with $status: $(tail -60 "$work/default.log")"
case $summary in
    "100% tests passed, 0 tests failed out of "*) ;;
    *) fail "not every test passed: $(tail -60 "$work/default.log")" ;;
esac
! grep -q '(Skipped)$' "$work/default.log" || fail "tests were skipped: $(grep '(Skipped)$' "$work/default.log")"

note "sh scripts/demo --boot-only"
readme_step readme-demo 'sh scripts/demo --boot-only' >"$work/demo.log" 2>&1 ||
    fail "the demo's boot failed: $(tail -40 "$work/demo.log")"
grep -q 'Active: active (running)' "$work/demo.log" || fail "the demo's unit did not run: $(cat "$work/demo.log")"
grep -q 'Status: "watching 4 services: ' "$work/demo.log" ||
    fail "the demo's unit reports no watched services: $(cat "$work/demo.log")"

mkdir -p "$QR_SCRATCH/debs"
cp "$clone/build/tests/scratch/packaging/install/deb/quorvane_${QR_VERSION}_$arch.deb" \
    "$QR_SCRATCH/debs/" || fail "the build made no package"
note "PASS"
