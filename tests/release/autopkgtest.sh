#!/bin/sh
# autopkgtest.sh RELEASE: the package's own tests (debian/tests) run by autopkgtest itself,
# the release's own, in the root of RELEASE (trixie, bookworm or forky) booted with its own
# systemd, on the package built for that release: on trixie the one release.readme built
# there, on bookworm the one the packaging tests built here, on forky (Debian testing) the one
# release.forky.build built there. The back-end is autopkgtest's null: the
# tests run in the booted system itself, which is what they need (a system run by its own
# systemd, where they start, fail and restart units), and which is thrown away after the test
# (the root is booted on an overlay), so nothing has to be reverted. Every test must pass:
# one skipped, for a restriction the system does not meet, is a failure.
. "$(dirname "$0")/lib.sh"
need_booting
release=${1:?usage: autopkgtest.sh trixie|bookworm|forky}
fresh_work "autopkgtest-$release" "$0" "$@"
case $release in
    trixie)
        deb=$QR_SCRATCH/debs/quorvane_${QR_VERSION}_$arch.deb
        [ -f "$deb" ] || fail "no $deb (release.readme builds it)"
        ;;
    bookworm)
        need_bookworm_host
        deb=$(host_deb) || fail "no package of $QR_VERSION built here"
        ;;
    forky)
        deb=$QR_SCRATCH/debs/forky/quorvane_${QR_VERSION}_$arch.deb
        [ -f "$deb" ] || fail "no $deb (release.forky.build builds it)"
        ;;
    *) fail "no release $release" ;;
esac

note "booting the $release root"
boot "$release"
inside sh -c ". /etc/os-release && [ \"\$VERSION_CODENAME\" = $release ]" || fail "the root is not $release"
note "$(inside dpkg-query -W -f='autopkgtest ${Version}' autopkgtest), $(inside systemctl --version | head -1)"

# The source tree as a fresh clone has it (autopkgtest reads debian/tests there) and the
# package, in a directory of the booted system's own. The tests need nothing of a build, so
# the tree is handed over as built (an empty debian/files says so): autopkgtest then does not
# pack it with dpkg-source, which a machine that only runs the package need not have.
next_version_tree "$rootfs/srv/autopkgtest/quorvane-$QR_VERSION" ""
: >"$rootfs/srv/autopkgtest/quorvane-$QR_VERSION/debian/files"
cp "$deb" "$rootfs/srv/autopkgtest/"
note "autopkgtest $(basename "$deb") quorvane-$QR_VERSION/ -- null"
status=0
# The booted root is a system of its own, thrown away after the test: the isolation the
# tests ask for (isolation-container), which the null back-end cannot claim (Debian 13's
# and testing's claim none; Debian 12's claims isolation-machine itself): autopkgtest is told to run them
# all the same.
QTEST_LIMIT=$((QTEST_BOUND - 60)) inside sh -c "cd /srv/autopkgtest &&
    autopkgtest --output-dir out --summary-file summary \
        --ignore-restrictions=isolation-container,isolation-machine ./$(basename "$deb") \
        ./quorvane-$QR_VERSION/ -- null" \
    >"$work/autopkgtest.log" 2>&1 || status=$?
cp "$rootfs/srv/autopkgtest/summary" "$work/summary" 2>/dev/null || true
cp -r "$rootfs/srv/autopkgtest/out" "$work/out" 2>/dev/null || true
sed 's/^/  /' "$work/summary" 2>/dev/null || true
# (Its log, out/log, has each test's output.)
[ "$status" = 0 ] || fail "autopkgtest exits with $status: $(grep -v ' file:/\|^Reading \|^Building \|^(Reading' "$work/out/log" 2>/dev/null | tail -60)"
# Every test of debian/tests/control ran and passed.
tests=$(sed -n 's/^Tests: //p' "$source/debian/tests/control" | tr ' ' '\n' | sort)
passed=$(awk '$2 == "PASS" { print $1 }' "$work/summary" | sort)
[ -n "$tests" ] && [ "$passed" = "$tests" ] ||
    fail "autopkgtest passed '$(echo $passed)' of '$(echo $tests)': $(cat "$work/summary")"
note "PASS"
