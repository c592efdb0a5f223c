#!/bin/sh
# roots-ahead.sh LOGDIR: makes the root of every release in QR_RELEASES side by side, each as
# its release.root.RELEASE test makes it (make-root.sh, in a /tmp of its own), its output in
# LOGDIR/root-RELEASE.log. scripts/test-all starts it before the build, so that the roots,
# which need nothing the build makes, are made while the build and the first tests run rather
# than at the head of the release tests' longest paths. Its outcome is no verdict: each
# release.root.RELEASE test still gives that, at once for a root made here, after the maker
# here ends for one still being made (make-root.sh lets one maker of a root work at a time),
# and by making the root itself after a maker here that failed. Run it through the build
# tree's tests/release/roots-ahead, which gives it the release tests' environment.
set -u
[ $# -eq 1 ] || { echo "usage: $0 LOGDIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
pids=""
for release in $QR_RELEASES; do
    sh "$here/../support/own-tmp" sh "$here/make-root.sh" "$release" "$QR_ROOTS" \
        >"$1/root-$release.log" 2>&1 </dev/null &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done
exit "$status"
