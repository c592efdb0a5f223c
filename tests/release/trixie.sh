#!/bin/sh
# Debian 13 (trixie), from its own packages: in the trixie root booted with its own systemd,
# the package that release.readme built there (with its build-time tests, and checked by
# trixie's lintian) is installed with `apt-get install ./quorvane_*.deb`, so that its own
# maintainer scripts enable and start the unit, and the shipped unit is put through its story
# there: start then at once reload, the status, a failed unit restarted from inside the
# sandbox at the first real tick, the journal holding the log file's lines, `logrotate -f`
# with the shipped snippet, the manager's watchdog ending a daemon stopped with SIGSTOP and
# starting it again (lib.sh, watchdog_restarts_frozen_daemon), and a purge that leaves
# nothing behind. Then the upgrade path to the same tree rebuilt there as the next version
# (lib.sh, upgrade_path), which is kept in $QR_SCRATCH/debs for release.piuparts.upgrade.
. "$(dirname "$0")/lib.sh"
need_booting
fresh_work trixie "$0" "$@"
version=$QR_VERSION
next=${version%.*}.$((${version##*.} + 1))
deb=$QR_SCRATCH/debs/quorvane_${version}_$arch.deb
[ -f "$deb" ] || fail "no $deb (release.readme builds it)"

note "booting the trixie root"
boot trixie
inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = trixie ]' || fail "the root is not trixie"
note "$(inside systemctl --version | head -1)"

# The next version's tree, as a fresh clone has it, in the build directory (/srv/build, left
# out of the file lists), built without its tests while the story below waits for its tick.
build=$rootfs/srv/build
next_version_tree "$build/next/quorvane-$next" "$next"
note "the build of $next (nocheck), meanwhile"
QTEST_LIMIT=1200 inside sh -c "cd /srv/build/next/quorvane-$next &&
    DEB_BUILD_OPTIONS='nocheck parallel=2' dpkg-buildpackage -us -uc -b >/srv/build/next.log 2>&1
    echo \$? >/srv/build/next.status" &
meanwhile=$!
next_deb=$work/debs/quorvane_${next}_$arch.deb
next_built() {
    wait "$meanwhile" || true
    cp "$build/next.log" "$build/next.status" "$work/" 2>/dev/null || true
    [ "$(cat "$work/next.status" 2>/dev/null)" = 0 ] ||
        fail "the build of $next failed: $(tail -40 "$work/next.log" 2>/dev/null)"
    mkdir -p "$work/debs"
    cp "$build/next/quorvane_${next}_$arch.deb" "$work/debs/"
    cp "$build/next/quorvane_${next}_$arch.deb" "$QR_SCRATCH/debs/"
    rm -rf "$build"
}

note "apt-get install ./$(basename "$deb")"
watched_units
file_list >"$work/before"
apt_install "$deb"
[ "$(inside systemctl is-enabled quorvane)" = enabled ] || fail "the package did not enable the unit"
expect_state quorvane active
waitfor "$patience" watching || fail "the daemon the package started reports '$(status_text)'"
expect_file /var/log/quorvane.log "640 root adm"
[ "$(property quorvane FragmentPath)" = /usr/lib/systemd/system/quorvane.service ] ||
    fail "the unit runs from $(property quorvane FragmentPath)"

inside systemctl stop quorvane
start_then_reload
first_tick_restarts_nginx

note "logrotate -f with the shipped snippet, then a reload"
inside logrotate -f /etc/logrotate.d/quorvane || fail "logrotate -f failed"
expect_file /var/log/quorvane.log "640 root adm"
rotation_then_reload
journal_matches_log
watchdog_restarts_frozen_daemon

next_built
purge "$work/before"
upgrade_path "$deb" "$next_deb" "$next"
note "PASS"
