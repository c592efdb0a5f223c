#!/bin/sh
# forky.sh build | forky.sh: Debian testing (forky, to be Debian 14), from its own packages, as
# a Debian developer tries an upload there, in the forky root booted with its own systemd.
#   build: the package built with testing's compiler, CMake and debhelper
#     (`dpkg-buildpackage -us -uc -b`, its build-time tests run), and the source and binary
#     packages checked by testing's `lintian --pedantic`, which finds nothing but what
#     lintian-accepted.sh lets be, each for its reason; the package is kept in
#     $QR_SCRATCH/debs/forky for the other forky tests.
#   (no argument): that package through the shipped unit's story (lib.sh, shipped_story:
#     installed with apt, its unit's start, reload, status, first tick, logrotate and journal,
#     the purge), and the upgrade path from the Debian 13 package (release.readme's) to the
#     same tree rebuilt there as the next version: its file trigger on a unit in
#     /usr/lib/systemd/system (where testing's packages put them), the upgrade keeping the
#     edited conffile, the removal and the purge.
. "$(dirname "$0")/lib.sh"
. "$release_dir/../packaging/lintian-accepted.sh"
need_booting
mode=${1:-story}
fresh_work "forky-$mode" "$0" "$@"
kept=$QR_SCRATCH/debs/forky
deb=$kept/quorvane_${QR_VERSION}_$arch.deb
case $mode in
    build) rm -f "$deb" ;;
    story)
        trixie_deb=$QR_SCRATCH/debs/quorvane_${QR_VERSION}_$arch.deb
        [ -f "$trixie_deb" ] || fail "no $trixie_deb (release.readme builds it)"
        [ -f "$deb" ] || fail "no $deb (release.forky.build builds it)"
        ;;
    *) fail "usage: forky.sh [build]" ;;
esac

note "booting the forky root"
boot forky
inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = forky ]' || fail "the root is not forky"
note "$(inside systemctl --version | head -1); $(inside g++ --version | head -1); $(inside cmake --version | head -1)"
note "$(inside dpkg-query -W -f='${Package} ${Version}, ' debhelper lintian dpkg | sed 's/, $//')"
if [ "$mode" = story ]; then
    shipped_story forky "$deb" "$trixie_deb" "$kept" /usr/lib/systemd/system
    note "PASS"
    exit 0
fi

# The version under test, as a fresh clone has it, built with its build-time tests.
mkdir -p "$rootfs/srv/test"
next_version_tree "$rootfs/srv/test/quorvane-$QR_VERSION" ""
note "dpkg-buildpackage -us -uc -b, with the build-time tests"
QTEST_LIMIT=$((QTEST_BOUND - 660)) inside sh -c "cd /srv/test/quorvane-$QR_VERSION &&
    DEB_BUILD_OPTIONS=parallel=4 dpkg-buildpackage -us -uc -b" >"$work/build.log" 2>&1 ||
    fail "dpkg-buildpackage on forky failed: $(tail -60 "$work/build.log")"
grep -E '^[0-9]+% tests passed' "$work/build.log" || fail "the build ran no tests: $(tail -40 "$work/build.log")"
grep -q '100% tests passed' "$work/build.log" || fail "a build-time test failed: $(tail -40 "$work/build.log")"
! grep -q 'dpkg-gencontrol: warning\|dh_[a-z_]*: warning' "$work/build.log" ||
    fail "the build warns: $(grep 'dpkg-gencontrol: warning\|dh_[a-z_]*: warning' "$work/build.log")"
mkdir -p "$work/debs"
cp "$rootfs/srv/test/quorvane_${QR_VERSION}_$arch.deb" "$work/debs/" || fail "the build made no package"

# The source package from a copy of the tree as a fresh clone has it; lintian on it and on
# the binary package's changes. (Pedantic tags are judged here, not by lintian's exit.)
mkdir -p "$rootfs/srv/lintian"
next_version_tree "$rootfs/srv/lintian/quorvane-$QR_VERSION" ""
note "lintian --pedantic, testing's"
QTEST_LIMIT=600 inside sh -c "cd /srv/lintian && dpkg-source -b quorvane-$QR_VERSION >/dev/null &&
    lintian --pedantic --display-info --fail-on error,warning quorvane_$QR_VERSION.dsc \
        /srv/test/quorvane_${QR_VERSION}_$arch.changes" >"$work/lintian.tags" 2>"$work/lintian.err" ||
    fail "lintian --pedantic exits with $?: $(cat "$work/lintian.tags" "$work/lintian.err")"
sed 's/^/  /' "$work/lintian.tags"
lintian_findings "$work/lintian.tags" "$source/debian/control" >"$work/lintian.found"
[ ! -s "$work/lintian.found" ] || fail "lintian --pedantic --display-info on forky: $(cat "$work/lintian.found")"
mkdir -p "$kept"
cp "$work/debs/quorvane_${QR_VERSION}_$arch.deb" "$kept/"
note "PASS"
