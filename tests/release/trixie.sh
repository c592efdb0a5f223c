#!/bin/sh
# Debian 13 (trixie), from its own packages: in a minimal trixie root booted with its own
# systemd, the package is built with `dpkg-buildpackage -us -uc -b` (its build-time tests
# included), checked with trixie's `lintian --pedantic` (no error, warning or pedantic tag),
# installed with `apt-get install ./quorvane_*.deb` so that its own maintainer scripts enable
# and start the unit, and the shipped unit is put through its story there: start then at once
# reload, the status, a failed unit restarted from inside the sandbox at the first real tick,
# the journal holding the log file's lines, `logrotate -f` with the shipped snippet, and a
# purge that leaves nothing behind. Then the upgrade path to the same tree rebuilt as the next
# version (lib.sh, upgrade_path).
. "$(dirname "$0")/lib.sh"
need_booting
fresh_work trixie
version=$QR_VERSION
next=${version%.*}.$((${version##*.} + 1))

note "booting the trixie root"
boot trixie
inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = trixie ]' || fail "the root is not trixie"
note "$(inside systemctl --version | head -1)"

# The trees, as a fresh clone has them: the package's, the source package's (lintian) and
# the next version's, in the build directory (/srv/build, left out of the file lists).
build=$rootfs/srv/build
next_version_tree "$build/v1/quorvane-$version" ""
next_version_tree "$build/source/quorvane-$version" ""
next_version_tree "$build/next/quorvane-$next" "$next"

note "dpkg-buildpackage -us -uc -b"
QTEST_LIMIT=1500 inside sh -c "cd /srv/build/v1/quorvane-$version &&
    DEB_BUILD_OPTIONS=parallel=2 dpkg-buildpackage -us -uc -b" >"$work/build.log" 2>&1 ||
    fail "dpkg-buildpackage in trixie failed: $(tail -40 "$work/build.log")"
changes=quorvane_${version}_$arch.changes
[ -f "$build/v1/quorvane_${version}_$arch.deb" ] && [ -f "$build/v1/$changes" ] ||
    fail "dpkg-buildpackage made no quorvane_${version}_$arch.deb and .changes"
grep -q 'ctest.*-L unprivileged\|ARGS+=-L unprivileged' "$work/build.log" ||
    fail "dh_auto_test did not select the unprivileged tests"
ran=$(sed -n 's/^100% tests passed, 0 tests failed out of //p' "$work/build.log")
[ -n "$ran" ] && [ "$ran" -gt 0 ] || fail "the build-time tests did not all pass: $(grep -E 'tests (passed|failed)' "$work/build.log")"
if [ -n "${QR_BUILD:-}" ] && [ -f "$QR_BUILD/CTestTestfile.cmake" ]; then
    expected=$(cd "$QR_BUILD" && ctest -N -L unprivileged | sed -n 's/^Total Tests: //p')
    [ "$ran" = "$expected" ] || fail "dh_auto_test ran $ran tests, $expected are labelled unprivileged"
fi
note "built, $ran build-time tests passed"
mkdir -p "$work/debs"
cp "$build/v1/quorvane_${version}_$arch.deb" "$work/debs/"
deb=$work/debs/quorvane_${version}_$arch.deb
next_deb=$work/debs/quorvane_${next}_$arch.deb

# While the story below waits for its tick: trixie's lintian on the source and binary
# packages, then the next version built without its tests, for the upgrade.
note "lintian --pedantic and the build of $next (nocheck), meanwhile"
QTEST_LIMIT=1200 inside env HOME=/srv/build sh -c "
    cd /srv/build/source && dpkg-source -b quorvane-$version >/srv/build/source.log 2>&1 &&
    lintian --pedantic --display-info --fail-on error,warning,pedantic \
        quorvane_$version.dsc ../v1/$changes >/srv/build/lintian.tags 2>/srv/build/lintian.err
    echo \$? >/srv/build/lintian.status
    cd /srv/build/next/quorvane-$next &&
        DEB_BUILD_OPTIONS='nocheck parallel=2' dpkg-buildpackage -us -uc -b >/srv/build/next.log 2>&1
    echo \$? >/srv/build/next.status" &
meanwhile=$!

lintian_and_next() {
    wait "$meanwhile" || true
    for file in source.log lintian.tags lintian.err lintian.status next.log next.status; do
        cp "$build/$file" "$work/" 2>/dev/null || true
    done
    [ "$(cat "$work/lintian.status" 2>/dev/null)" = 0 ] ||
        fail "lintian --pedantic exits with $(cat "$work/lintian.status" 2>/dev/null): $(cat "$work/source.log" "$work/lintian.tags" "$work/lintian.err" 2>/dev/null)"
    ! grep -E '^[EWP]: ' "$work/lintian.tags" || fail "lintian --pedantic found the tags above"
    note "lintian $(inside dpkg-query -W -f='${Version}' lintian): $(wc -l <"$work/lintian.tags") informational tags"
    sed 's/^/  /' "$work/lintian.tags"
    [ "$(cat "$work/next.status" 2>/dev/null)" = 0 ] ||
        fail "the build of $next failed: $(tail -40 "$work/next.log" 2>/dev/null)"
    cp "$build/next/quorvane_${next}_$arch.deb" "$work/debs/"
    rm -rf "$build"
}

note "apt-get install ./$(basename "$deb")"
watched_units
file_list >"$work/before"
apt_install "$deb"
[ "$(inside systemctl is-enabled quorvane)" = enabled ] || fail "the package did not enable the unit"
expect_state quorvane active
waitfor 30 watching || fail "the daemon the package started reports '$(status_text)'"
expect_file /var/log/quorvane.log "640 root adm"
[ "$(property quorvane FragmentPath)" = /usr/lib/systemd/system/quorvane.service ] ||
    fail "the unit runs from $(property quorvane FragmentPath)"

reload_lines() { inside cat /var/log/quorvane.log | grep -c 'catalogue reloaded; watching 2 services$' || true; }
reloads_reach() { [ "$(reload_lines)" -ge "$1" ]; }

note "systemctl start quorvane, then at once systemctl reload quorvane"
inside systemctl stop quorvane
inside sh -c 'systemctl start quorvane && systemctl show --value -p MainPID quorvane &&
    exec systemctl reload quorvane' >"$work/started" || fail "systemctl start then reload of quorvane failed"
first=$(cat "$work/started")
waitfor 30 reloads_reach 1 || fail "no reload line in the log file after systemctl reload"
sleep 1
expect_state quorvane active
[ "$(reload_lines)" = 1 ] || fail "$(reload_lines) reload lines, expected 1"
[ "$(main_pid)" = "$first" ] || fail "the reload replaced the daemon ($first -> $(main_pid))"
[ "$(property quorvane NRestarts)" = 0 ] || fail "NRestarts is $(property quorvane NRestarts), expected 0"
[ "$(inside readlink "/proc/$first/exe")" = /usr/sbin/quorvane ] || fail "the unit's main process is not the daemon"
[ "$(status_text)" = "watching 2 services: nginx redis-server" ] || fail "StatusText is '$(status_text)'"

note "waiting for the first tick (60 s after the start)"
restarted() { inside grep -q ' nginx was down; restarted successfully$' /var/log/quorvane.log; }
waitfor 100 restarted || fail "the failed nginx was not restarted at the first tick"
expect_state nginx active
checked() { status_text | grep -Eq '^watching 2 services: nginx redis-server; last check [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'; }
waitfor 10 checked || fail "StatusText after the pass is '$(status_text)'"
[ "$(main_pid)" = "$first" ] || fail "the daemon was replaced during the pass"

note "logrotate -f with the shipped snippet, then a reload"
inside logrotate -f /etc/logrotate.d/quorvane || fail "logrotate -f failed"
inside test -f /var/log/quorvane.log.1 || fail "logrotate did not rotate the log file"
expect_file /var/log/quorvane.log "640 root adm"
[ "$(inside stat -c %s /var/log/quorvane.log)" = 0 ] || fail "the new log file is not empty"
old_sum=$(inside sha256sum /var/log/quorvane.log.1)
inside systemctl reload quorvane || fail "systemctl reload after the rotation failed"
new_reload() { inside grep -q 'catalogue reloaded; watching 2 services$' /var/log/quorvane.log; }
waitfor 30 new_reload || fail "the reload after the rotation did not reach the new log file"
[ "$(inside sha256sum /var/log/quorvane.log.1)" = "$old_sum" ] || fail "the rotated file changed"

note "the journal holds the event lines of the log files"
inside cat /var/log/quorvane.log.1 /var/log/quorvane.log >"$work/quorvane.log"
events() { grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ' "$1" | cut -c22- || true; }
events "$work/quorvane.log" >"$work/log.messages"
printf '%s\n' "catalogue reloaded; watching 2 services" "nginx was down; restarted successfully" \
    "catalogue reloaded; watching 2 services" >"$work/expected"
diff -u "$work/expected" "$work/log.messages" || fail "unexpected event lines in the log files"
[ "$(wc -l <"$work/quorvane.log")" = 3 ] || fail "the log files hold other lines: $(cat "$work/quorvane.log")"
journal_complete() {
    inside journalctl _SYSTEMD_UNIT=quorvane.service -o cat --no-pager >"$work/journal" 2>&1 &&
        [ "$(wc -l <"$work/journal")" -ge 3 ]
}
waitfor 20 journal_complete || fail "the journal holds too few lines of the daemon: $(cat "$work/journal")"
diff -u "$work/quorvane.log" "$work/journal" || fail "the daemon's lines in the journal differ from the log files"

lintian_and_next
purge "$work/before"
upgrade_path "$deb" "$next_deb" "$next"
note "PASS"
