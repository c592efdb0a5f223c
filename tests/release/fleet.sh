#!/bin/sh
# fleet.sh trixie | bookworm: one build for a fleet of Debian 12 and 13 machines, as the README
# says it holds.
#   trixie: the package built on Debian 12 (this machine's: lib.sh, host_deb) in the Debian 13
#     root booted with its own systemd, through the shipped unit's story there (lib.sh,
#     shipped_story: installed with apt, its unit's start, reload, status, first tick,
#     logrotate and journal, the manager's watchdog, the purge), and the upgrade path from it
#     to the next version built on Debian 12 too (host_package, shared with release.bookworm),
#     with its trigger, the README's pause for maintenance, the removal and the purge.
#   bookworm: the package built on Debian 13 (release.readme's) refused by apt in the Debian 12
#     root, for the C library it needs, which Debian 12's is older than; nothing installed.
. "$(dirname "$0")/lib.sh"
need_booting
[ $# -eq 1 ] || { echo "usage: $0 trixie|bookworm" >&2; exit 2; }
host=$1
fresh_work "fleet-$host" "$0" "$@"
need_bookworm_host
version=$QR_VERSION
next=${version%.*}.$((${version##*.} + 1))
libc() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -n 's/^ *\(libc6 ([^)]*)\).*/\1/p'; }

case $host in
    trixie)
        deb=$(host_deb) || fail "no package of $version built here"
        next_deb=$(host_package "$next") || fail "no package of $next built here"
        note "the Debian 12 build ($(libc "$deb")) and its next version, on Debian 13"
        boot trixie
        inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = trixie ]' || fail "the root is not trixie"
        note "$(inside systemctl --version | head -1), $(inside dpkg-query -W -f='libc6 ${Version}' libc6)"
        shipped_story trixie "$deb" "$deb" "" "" "$next_deb"
        ;;
    bookworm)
        deb=$QR_SCRATCH/debs/quorvane_${version}_$arch.deb
        [ -f "$deb" ] || fail "no $deb (release.readme builds it)"
        needs=$(libc "$deb")
        [ -n "$needs" ] || fail "the Debian 13 build does not depend on libc6: $(dpkg-deb -f "$deb" Depends)"
        note "the Debian 13 build ($needs) on Debian 12"
        boot bookworm
        inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = bookworm ]' || fail "the root is not bookworm"
        has=$(inside dpkg-query -W -f='${Version}' libc6)
        mkdir "$rootfs/root/debs"
        cp "$deb" "$rootfs/root/debs/"
        if QTEST_LIMIT=180 inside sh -c "cd /root/debs && apt-get install -y -q ./$(basename "$deb")" >"$work/apt.log" 2>&1; then
            fail "apt-get installed the Debian 13 build on Debian 12 (libc6 $has): the README follows"
        fi
        sed 's/^/  | /' "$work/apt.log"
        grep -Fq "Depends: $needs but $has is to be installed" "$work/apt.log" ||
            fail "apt-get refused the Debian 13 build on Debian 12 for another reason: $(tail -20 "$work/apt.log")"
        [ -z "$(inside dpkg-query -W -f='${Status}' quorvane 2>/dev/null)" ] ||
            fail "dpkg knows quorvane after the refusal: $(inside dpkg-query -W -f='${Status}' quorvane)"
        note "refused: the Debian 13 build needs $needs, Debian 12 has $has"
        ;;
    *) fail "no such host release: $host" ;;
esac
note "PASS"
