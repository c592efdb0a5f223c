#!/bin/sh
# piuparts.sh TEST: piuparts, from this machine's packages, on the package in minimal chroots
# of Debian's archive (the network apt reaches): its install and purge on Debian 12
# (bookworm, the package the packaging tests built here), 13 (trixie, the one
# release.readme built there) and testing (forky, the one release.forky.build built there),
# each leaving the chroot as it was; and the upgrade from the
# previous version through a dist-upgrade from 12 to 13: the bookworm package installed with
# apt on bookworm, the system dist-upgraded to trixie with it, then the next version built on
# trixie (release.trixie's) installed over it, and purged, leaving the system as a
# dist-upgraded one without the package.
#   piuparts.sh bookworm | trixie | forky | upgrade
# The chroots start from base tarballs (gzip, as piuparts takes them) made with mmdebstrap
# (minbase and systemd, which the package depends on: only the package itself is installed
# and purged), kept under the build tree with the key of what made them. piuparts runs in a
# mount namespace of its own, so that what it mounts in its chroots goes with it. Testing's
# Release file, a moving target's, may be past its Valid-Until date in the archive reachable
# here: its base and piuparts' apt runs are told not to check it.
. "$(dirname "$0")/lib.sh"
test=${1:?usage: piuparts.sh bookworm|trixie|forky|upgrade}
fresh_work "piuparts-$test" "$0" "$@"
for tool in piuparts mmdebstrap dpkg-scanpackages; do
    command -v "$tool" >/dev/null 2>&1 || unavailable "no $tool (scripts/install-deps installs it)"
done
next=${QR_VERSION%.*}.$((${QR_VERSION##*.} + 1))
trixie_deb=$QR_SCRATCH/debs/quorvane_${QR_VERSION}_$arch.deb
next_deb=$QR_SCRATCH/debs/quorvane_${next}_$arch.deb

# base RELEASE: sets tarball to the base tarball of RELEASE, made once for its key (by one
# test at a time: two may need it at once).
base() {
    bases=$QR_SCRATCH/piuparts-bases
    tarball=$bases/$1.tar.gz
    mkdir -p "$bases"
    exec 8>"$bases/$1.lock"
    flock 8
    make="mmdebstrap --mode=root --variant=minbase --include=systemd --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata"
    valid=""
    [ "$1" != forky ] || valid='--aptopt=Acquire::Check-Valid-Until "false"'
    key=$(printf '%s\n' "$make $valid $1" | cat - "$0" | sha256sum | cut -c1-16)
    if [ -f "$tarball" ] && [ "$(cat "$tarball.key" 2>/dev/null)" = "$key" ]; then
        note "the $1 base tarball as made by an earlier run (key $key)"
        exec 8>&-
        return
    fi
    rm -f "$tarball" "$tarball.key" "$bases/$1.partial.tar.gz"
    note "making the $1 base tarball: $make $valid $1"
    # shellcheck disable=SC2086
    if ! timeout 900 unshare --mount --propagation private $make ${valid:+"$valid"} "$1" \
        "$bases/$1.partial.tar.gz" </dev/null >"$work/base-$1.log" 2>&1; then
        ! grep -q 'is expired\|no longer valid' "$work/base-$1.log" ||
            fail "mmdebstrap $1: the archive's Release file is past its Valid-Until date (a snapshot); apt needs Acquire::Check-Valid-Until=false for it: $(grep 'expired\|no longer valid' "$work/base-$1.log")"
        fail "mmdebstrap $1: $(tail -20 "$work/base-$1.log")"
    fi
    mv "$bases/$1.partial.tar.gz" "$tarball"
    echo "$key" >"$tarball.key"
    exec 8>&-
}

case $test in
    bookworm)
        need_bookworm_host
        host_deb=$(host_deb) || fail "no package of $QR_VERSION built here"
        base bookworm
        set -- -d bookworm -b "$tarball" "$host_deb"
        ;;
    trixie)
        [ -f "$trixie_deb" ] || fail "no $trixie_deb (release.readme builds it)"
        base trixie
        set -- -d trixie -b "$tarball" "$trixie_deb"
        ;;
    forky)
        forky_deb=$QR_SCRATCH/debs/forky/quorvane_${QR_VERSION}_$arch.deb
        [ -f "$forky_deb" ] || fail "no $forky_deb (release.forky.build builds it)"
        base forky
        set -- -d forky -b "$tarball" --no-check-valid-until "$forky_deb"
        ;;
    upgrade)
        [ -f "$next_deb" ] || fail "no $next_deb (release.trixie builds it)"
        # The previous version, where apt finds it on bookworm: a repository of its own,
        # bind-mounted into the chroot at the same path.
        repo=$work/previous
        mkdir -p "$repo"
        need_bookworm_host
        host_deb=$(host_deb) || fail "no package of $QR_VERSION built here"
        cp "$host_deb" "$repo/"
        (cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>"$work/scan.log") ||
            fail "dpkg-scanpackages: $(cat "$work/scan.log")"
        base bookworm
        set -- -d bookworm -d trixie -b "$tarball" --bindmount="$repo" \
            --extra-repo="deb [trusted=yes] file://$repo ./" "$next_deb"
        ;;
    *) fail "no piuparts test $test" ;;
esac
# Debian 13's debconf leaves its temporary directory behind in any chroot where apt ran; the
# piuparts of Debian 12 does not know that yet (Debian 13's ignores it), and would take it
# for the package's.
case $test in
    trixie | forky | upgrade) set -- --ignore=/var/cache/debconf/tmp.ci/ "$@" ;;
esac
mkdir "$work/tmp"
note "piuparts $*"
status=0
timeout $((QTEST_BOUND - 60)) unshare --mount --propagation private \
    piuparts --tmpdir="$work/tmp" --log-file="$work/piuparts.log" "$@" </dev/null \
    >"$work/piuparts.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "piuparts exits with $status: $(grep -E 'ERROR|FAIL' "$work/piuparts.log" | head -20; tail -30 "$work/piuparts.log")"
grep -q 'PASS: ' "$work/piuparts.log" || fail "piuparts says no PASS: $(tail -20 "$work/piuparts.log")"
note "$(grep 'PASS: ' "$work/piuparts.log" | tail -1 | sed 's/^[0-9m.s]* INFO: *//')"
