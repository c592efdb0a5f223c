# Shared by the release tests, which boot minimal Debian roots (make-root.sh) with their own
# systemd (boot-root) and install the package there as an administrator would. The test's
# CMakeLists passes, in the environment:
#   QR_SOURCE   the source tree          QR_SCRATCH  this stage's scratch (under the build tree)
#   QR_ROOTS    the roots made by make-root.sh, one directory per release
#   QR_VERSION  the project version      QR_HOST_DEB the package the packaging tests built here
#   QR_BUILD    the build tree (its count of the tests labelled "unprivileged")
# A test that cannot run here exits 77 (skipped), except under CI=true, where it fails. A test
# that boots a root bounds its own run below its time limit (QTEST_TIME_LIMIT), after a sweep
# of what a killed earlier run of it left, and sweeps again after it (fresh_work).
set -eu

release_dir=$(cd "$(dirname "$0")" && pwd)
booter=$release_dir/boot-root
. "$release_dir/../support/suite.sh"
source=${QR_SOURCE:-$(cd "$release_dir/../.." && pwd)}
arch=$(dpkg --print-architecture)
state=""

unavailable() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: required on CI, but: $*"
        exit 1
    fi
    echo "SKIP: $*"
    exit 77
}

need_booting() {
    reason=$("$booter" usable) || unavailable "cannot boot a Debian root here: $reason"
}

# remove_tree DIR: removes DIR, which must have nothing mounted in it (a root that is being
# made may: then it is never descended into).
remove_tree() {
    [ -e "$1" ] || return 0
    awk -v dir="$1/" 'index($5, dir) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo &&
        fail "something is mounted under $1"
    rm -rf --one-file-system "$1"
}

fail() {
    echo "FAIL: $*"
    if [ -n "$state" ] && [ -f "$state/pid" ]; then
        echo "--- systemctl --failed, and the journal's last lines inside"
        inside systemctl --no-pager --failed 2>&1 || true
        inside journalctl --no-pager -n 40 2>&1 || true
    fi
    exit 1
}

# fresh_work NAME "$0" "$@": the test's own directory $work under the scratch tree, fresh, and
# the clean-up of whatever it boots, also on failure; in the run ctest started, first the
# sweep of an earlier run's leftovers and the bound on this one (suite.sh, bounded).
fresh_work() {
    work=$QR_SCRATCH/$1
    shift
    if ! in_body; then
        mkdir -p "$work/state"
        "$booter" sweep "$work/state"
        bounded sweep_work "$@"
    fi
    rm -rf "$work"
    mkdir -p "$work/state"
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}
sweep_work() { "$booter" sweep "$work/state"; }

cleanup() {
    status=$?
    trap - EXIT INT TERM
    [ -z "$state" ] || "$booter" stop "$state" || true
    exit "$status"
}

# boot RELEASE: boots the cached root of RELEASE (on an overlay: the root stays as it is).
boot() {
    root=$QR_ROOTS/$1
    [ -x "$root/usr/bin/apt-get" ] || fail "no $1 root in $root (made by release.root.$1)"
    state=$work/state
    "$booter" start "$state" "$root" >/dev/null || { cat "$state/console" >&2; fail "the $1 root did not boot"; }
    rootfs=$("$booter" root "$state")
}

# Runs a command inside the booted system (a safety net of 120 s, or QTEST_LIMIT s).
inside() { "$booter" run "$state" "$@"; }

# readme_block TEXT: the commands of README.md's code block that follows the first line holding
# TEXT, without their indent, as an administrator pastes them; fails when there is none. So the
# tests run the README's recipes as they are written, and a recipe changed there is tested as
# changed.
readme_block() {
    block=$(awk -v anchor="$1" '
        !found { if (index($0, anchor)) found = 1; next }
        !started && !/^    / { next }
        { started = 1 }
        !/^    / { exit }
        { print substr($0, 5) }' "$source/README.md")
    [ -n "$block" ] || fail "README.md has no commands after a line with '$1'"
    printf '%s\n' "$block"
}

# readme_run TEXT [LIMIT [DIR]]: runs readme_block TEXT inside, as root's shell there (sh -e:
# the first command that fails ends it), in DIR (by default /root/debs when there is one, where
# the tests put the packages to install, else /), within LIMIT seconds (180); its output,
# standard error too, is in $work/readme.out and printed; false when it fails.
readme_run() {
    readme_block "$1" >"$work/readme.commands"
    note "the README's commands after '$1':"
    sed 's/^/    /' "$work/readme.commands"
    readme_status=0
    QTEST_LIMIT=${2:-180} inside sh -ec 'if [ -n "$1" ]; then cd "$1"; elif [ -d /root/debs ]; then
        cd /root/debs; else cd /; fi; eval "$2"' sh "${3:-}" "$(cat "$work/readme.commands")" \
        >"$work/readme.raw" 2>&1 || readme_status=$?
    # (apt's lines may end in a carriage return.)
    tr -d '\r' <"$work/readme.raw" >"$work/readme.out"
    grep -v '^(Reading database' "$work/readme.out" | sed 's/^/  | /'
    return "$readme_status"
}

# Two units named like catalogue entries, for the daemon to watch: nginx fails on its first
# start and runs from the second on (its state survives in /run); redis-server runs.
watched_units() {
    nginx_and_redis "$rootfs/etc/systemd/system"
    inside systemctl daemon-reload
    start_nginx_and_redis
}

# The shipped unit's watchdog in the booted root, the daemon stopped with SIGSTOP, ended and
# started again by the manager (suite.sh, frozen_daemon_restarted), with the manager logging
# as on a machine of the release, to the journal at info (boot-root has it log only its
# warnings, to the console), so that `journalctl -u quorvane` holds its lines about the unit.
watchdog_restarts_frozen_daemon() {
    inside systemctl log-target journal-or-kmsg
    inside systemctl log-level info
    frozen_daemon_restarted
}

# What the package may touch, as a list of paths: everything but the kernel's and the
# manager's file systems, the records that apt, dpkg and journald keep of their work, and
# the tests' own build directory.
file_list() {
    inside find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache \
        -o -path /var/log/journal -o -path /var/log/apt -o -path /var/lib/systemd/catalog \
        -o -path /var/lib/systemd/timers -o -path /var/log/dpkg.log \
        -o -path /var/lib/logrotate -o -path /srv/build \) -prune -o -print | sort
}

# next_version_tree DIR VERSION: the source tree as a fresh clone has it, in DIR, with a
# changelog entry for VERSION on top: the next upload, made for the test only.
next_version_tree() {
    mkdir -p "$1"
    (cd "$source" && tar -c --exclude-vcs --exclude='./build*' --exclude=./.cache \
        --exclude='./obj-*' --exclude=./debian/quorvane --exclude=./debian/.debhelper \
        --exclude=./debian/files --exclude='./debian/*.substvars' \
        --exclude='./debian/*debhelper*' .) | tar -x -C "$1"
    [ -n "$2" ] || return 0
    {
        printf 'quorvane (%s) unstable; urgency=medium\n\n' "$2"
        printf '  * Test upload: the same tree as the next version.\n\n'
        printf ' -- quorvane developers <maintainers@quorvane.org>  %s\n\n' "$(date -R)"
        cat "$1/debian/changelog"
    } >"$1/debian/changelog.new"
    mv "$1/debian/changelog.new" "$1/debian/changelog"
}

# host_build TREE OPTIONS LOG: `dpkg-buildpackage -us -uc -b` in TREE on this machine, with
# DEB_BUILD_OPTIONS=OPTIONS and no build profile, its output in LOG; its exit status.
host_build() {
    (cd "$1" && timeout 900 env -u DEB_BUILD_PROFILES DEB_BUILD_OPTIONS="$2" \
        dpkg-buildpackage -us -uc -b) >"$3" 2>&1
}

# host_deb: prints the path of the package of the version under test built on this machine:
# the packaging tests' (QR_HOST_DEB) when there is one, else host_package's.
host_deb() {
    if [ -n "${QR_HOST_DEB:-}" ] && [ -f "$QR_HOST_DEB" ]; then
        echo "$QR_HOST_DEB"
        return 0
    fi
    host_package "$QR_VERSION"
}

# host_package VERSION: prints the path of the package of the tree as it is, built on this
# machine (without its tests) as VERSION: the version under test, or the next one with a
# changelog entry of its own (next_version_tree), for an upgrade; built once for every test
# that asks, however many ask at once, and reused by a later run only for the same tree. False,
# with the reason on standard error, when the build fails.
host_package() {
    built=$QR_SCRATCH/host-deb/$1
    mkdir -p "$built"
    (
        flock 9
        tree=$built/quorvane-$1
        rm -rf "$tree"
        next_version_tree "$tree" ""
        key=$(cd "$tree" && find . -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-16)
        if [ ! -f "$built/quorvane_$1_$arch.deb" ] || [ "$(cat "$built/key" 2>/dev/null)" != "$key" ]; then
            note "building $1 here (nocheck)" >&2
            rm -f "$built/key" "$built"/*.deb
            if [ "$1" != "$QR_VERSION" ]; then
                rm -rf "$tree"
                next_version_tree "$tree" "$1"
            fi
            host_build "$tree" "nocheck parallel=2" "$built/build.log" ||
                { echo "dpkg-buildpackage failed: $(tail -40 "$built/build.log")" >&2; exit 1; }
            echo "$key" >"$built/key"
        fi
        rm -rf "$tree"
    ) 9>"$built/lock" || return 1
    echo "$built/quorvane_$1_${arch}.deb"
}

# apt_install DEB...: `apt-get install ./quorvane_*.deb` inside, from a directory of the root
# (no network: every dependency is in the root already).
apt_install() {
    mkdir "$rootfs/root/debs"
    names=""
    for deb in "$@"; do
        cp "$deb" "$rootfs/root/debs/"
        names="$names ./$(basename "$deb")"
    done
    # shellcheck disable=SC2086
    QTEST_LIMIT=180 inside sh -c "cd /root/debs && apt-get install -y -q$names" \
        >>"$work/apt.log" 2>&1 || fail "apt-get install$names: $(tail -20 "$work/apt.log")"
    rm -r "$rootfs/root/debs"
}

# unit_package NAME DIR UNIT: prints the path of a package NAME, made here with dpkg-deb, that
# ships one unit file, UNIT.service (a long sleep), in DIR (/lib/systemd/system, where Debian
# 12's packages put units, or /usr/lib/systemd/system, Debian 13's) and nothing else.
unit_package() {
    tree=$work/packages/$1
    mkdir -p "$tree/DEBIAN" "$tree$2"
    printf '%s\n' "Package: $1" "Version: 1.0" "Architecture: all" \
        "Maintainer: quorvane developers <maintainers@quorvane.org>" \
        "Description: $3 as a package installs it, for the trigger tests" >"$tree/DEBIAN/control"
    printf '[Unit]\nDescription=%s\n[Service]\nExecStart=/bin/sleep infinity\n' "$3" \
        >"$tree$2/$3.service"
    dpkg-deb --build --root-owner-group "$tree" "$work/packages/$1.deb" >/dev/null
    echo "$work/packages/$1.deb"
}

# in_dpkg ARGS... DEB...: `dpkg ARGS` inside, with each DEB copied in first (ARGS without
# packages, such as -r NAME, when there are none).
in_dpkg() {
    mkdir -p "$rootfs/root/debs"
    args=""
    for arg in "$@"; do
        case $arg in
            *.deb) cp "$arg" "$rootfs/root/debs/" && args="$args ./$(basename "$arg")" ;;
            *) args="$args $arg" ;;
        esac
    done
    QTEST_LIMIT=120 inside sh -c "cd /root/debs && dpkg$args" >>"$work/dpkg.log" 2>&1 ||
        fail "dpkg$args: $(tail -20 "$work/dpkg.log")"
    rm -r "$rootfs/root/debs"
}

# expect_logged WHAT MESSAGE...: after WHAT (a dpkg or apt run just done), the log file holds
# exactly these messages more than before (none: nothing more, 3 s later); prints what it
# logged, timestamps and all.
logged=0
expect_logged() {
    what=$1
    shift
    want=$((logged + $#))
    logged_reach() { [ "$(inside cat /var/log/quorvane.log | wc -l)" -ge "$want" ]; }
    waitfor "$patience" logged_reach || fail "$what: the log file holds $(inside cat /var/log/quorvane.log | wc -l) lines, expected $want"
    sleep 3
    inside cat /var/log/quorvane.log | tail -n "+$((logged + 1))" >"$work/logged"
    if [ $# -eq 0 ]; then : >"$work/logged.expected"; else printf '%s\n' "$@" >"$work/logged.expected"; fi
    messages "$work/logged" >"$work/logged.messages"
    diff -u "$work/logged.expected" "$work/logged.messages" >&2 || fail "$what logged other lines"
    note "$what logged: $(if [ -s "$work/logged" ]; then tr '\n' '|' <"$work/logged" | sed 's/|$//; s/|/ | /g'; else echo nothing; fi)"
    logged=$want
}

# The upgrade path, in a booted root with watched_units done: v1 ($1) installed, its
# conffile edited as an administrator would, a package shipping a catalogue unit in $4
# (default /lib/systemd/system) installed and removed, the next version ($2, version $3)
# installed over it; then the README's pause for maintenance (paused_through_apt); then removal
# and purge. Leaves the system as before v1.
upgrade_path() {
    first=$1
    next=$2
    next_version=$3
    unit_dir=${4:-/lib/systemd/system}
    file_list >"$work/upgrade.before"
    note "installing $(basename "$first")"
    apt_install "$first"
    waitfor "$patience" watching || fail "v1 does not watch nginx and redis-server: StatusText '$(status_text)'"
    logged=0
    expect_logged "apt-get install ./$(basename "$first")"
    old_pid=$(main_pid)
    # An administrator keeps more rotations; the log gets a line of its own.
    inside sed -i 's/^\(\s*\)rotate 4$/\1rotate 12/' /etc/logrotate.d/quorvane
    inside grep -q 'rotate 12' /etc/logrotate.d/quorvane || fail "the conffile edit did not take"
    edited=$(inside sha256sum /etc/logrotate.d/quorvane)
    # A package that ships a catalogue unit (where the release's own packages put units before
    # Debian 13, /lib/systemd/system, unless said) is picked up, and its removal dropped, by
    # the trigger.
    ftp=$(unit_package qtest-pure-ftpd "$unit_dir" pure-ftpd)
    in_dpkg -i "$ftp"
    expect_logged "dpkg -i $(basename "$ftp")" "catalogue reloaded; watching 3 services"
    with_ftp() {
        case $(status_text) in
            "watching 3 services: nginx redis-server pure-ftpd" | "watching 3 services: nginx redis-server pure-ftpd; last check "*) ;;
            *) return 1 ;;
        esac
    }
    waitfor "$patience" with_ftp || fail "after dpkg -i StatusText is '$(status_text)'"
    in_dpkg -r qtest-pure-ftpd
    expect_logged "dpkg -r qtest-pure-ftpd" "catalogue reloaded; watching 2 services"
    waitfor "$patience" watching || fail "after dpkg -r StatusText is '$(status_text)'"
    echo "2026-12-16T10:00:00Z redis-server was down; restarted successfully" >>"$rootfs/var/log/quorvane.log"
    logged=$((logged + 1))
    log_sum=$(inside sha256sum /var/log/quorvane.log)

    note "upgrading to $(basename "$next")"
    apt_install "$next"
    expect_logged "apt-get install ./$(basename "$next") (the upgrade)"
    [ "$(inside dpkg-query -W -f='${Version} ${Status}' quorvane)" = "$next_version install ok installed" ] ||
        fail "after the upgrade: $(inside dpkg-query -W -f='${Version} ${Status}' quorvane)"
    [ "$(inside sha256sum /etc/logrotate.d/quorvane)" = "$edited" ] ||
        fail "the upgrade did not keep the edited conffile: $(inside cat /etc/logrotate.d/quorvane)"
    new_pid=$(main_pid)
    [ "$new_pid" != 0 ] && [ "$new_pid" != "$old_pid" ] ||
        fail "the upgrade did not restart the daemon (MainPID $old_pid -> $new_pid)"
    expect_state quorvane active
    # The running daemon is the new file, not the replaced one.
    exe=$(inside readlink "/proc/$new_pid/exe")
    [ "$exe" = /usr/sbin/quorvane ] || fail "the daemon after the upgrade runs '$exe'"
    waitfor "$patience" watching || fail "after the upgrade StatusText is '$(status_text)'"
    [ "$(inside sha256sum /var/log/quorvane.log)" = "$log_sum" ] ||
        fail "the upgrade changed the log file (a reload line?): $(inside cat /var/log/quorvane.log)"
    expect_file /var/log/quorvane.log "640 root adm"
    private_memory_report
    paused_through_apt "$first" "$next" "$next_version" "$ftp"
    log_sum=$(inside sha256sum /var/log/quorvane.log)

    note "apt-get remove quorvane"
    QTEST_LIMIT=120 inside apt-get remove -y -q quorvane >>"$work/apt.log" 2>&1 ||
        fail "apt-get remove: $(tail -20 "$work/apt.log")"
    expect_state quorvane inactive
    ! inside pgrep -x quorvane >/dev/null || fail "a daemon still runs after the removal"
    [ "$(inside sha256sum /var/log/quorvane.log)" = "$log_sum" ] || fail "the removal changed the log file"
    [ "$(inside sha256sum /etc/logrotate.d/quorvane)" = "$edited" ] || fail "the removal took the conffile"
    purge "$work/upgrade.before"
}

watching() { status_text | grep -q '^watching 2 services: nginx redis-server'; }

# paused_through_apt V1 NEXT NEXT_VERSION UNIT_PACKAGE: with NEXT installed and its daemon
# running, the README's pause for maintenance: the daemon masked for the time being and stopped
# as the README says; apt runs that change the package meanwhile, as unattended-upgrades' do
# (a downgrade to V1, then the upgrade to NEXT again), and the trigger of a package with a
# catalogue unit (UNIT_PACKAGE, installed and removed), leave it stopped, logging nothing, and
# say only what the README says they say; the pause ended as the README says, NEXT's daemon
# runs and watches.
paused_through_apt() {
    note "the README's pause for maintenance"
    paused_sum=$(inside sha256sum /var/log/quorvane.log)
    readme_run "mask it for the time being" || fail "the README's pause failed"
    stays_paused() {
        expect_state quorvane inactive
        [ "$(inside systemctl is-enabled quorvane || true)" = masked-runtime ] ||
            fail "in the pause quorvane is $(inside systemctl is-enabled quorvane || true), not masked-runtime"
        ! inside pgrep -x quorvane >/dev/null || fail "a daemon runs in the pause"
        [ "$(inside sha256sum /var/log/quorvane.log)" = "$paused_sum" ] ||
            fail "in the pause the log file changed: $(inside tail -3 /var/log/quorvane.log)"
    }
    stays_paused
    mkdir "$rootfs/root/debs"
    cp "$1" "$2" "$rootfs/root/debs/"
    for step in "--allow-downgrades ./$(basename "$1")|$QR_VERSION" "./$(basename "$2")|$3"; do
        QTEST_LIMIT=180 inside sh -c "cd /root/debs && apt-get install -y -q ${step%|*}" >"$work/paused.raw" 2>&1 ||
            fail "apt-get install ${step%|*} in the pause: $(tail -20 "$work/paused.raw")"
        tr -d '\r' <"$work/paused.raw" >"$work/paused.log"
        cat "$work/paused.log" >>"$work/apt.log"
        [ "$(inside dpkg-query -W -f='${Version} ${Status}' quorvane)" = "${step#*|} install ok installed" ] ||
            fail "after apt-get install ${step%|*} in the pause: $(inside dpkg-query -W -f='${Version} ${Status}' quorvane)"
        grep -Fxq "quorvane.service is a disabled or a static unit not running, not starting it." "$work/paused.log" ||
            fail "apt-get install ${step%|*} in the pause did not say why it left quorvane stopped: $(tail -20 "$work/paused.log")"
        ! grep -Ei '^(E|W): |error' "$work/paused.log" || fail "apt-get install ${step%|*} in the pause warned"
        sleep 3
        stays_paused
        note "apt-get install ${step%|*} in the pause: installed, quorvane still stopped"
    done
    rm -r "$rootfs/root/debs"
    in_dpkg -i "$4"
    in_dpkg -r qtest-pure-ftpd
    sleep 3
    stays_paused
    note "a package with a catalogue unit installed and removed in the pause: quorvane still stopped"
    readme_run "To end the pause" || fail "the README's end of the pause failed"
    expect_state quorvane active
    [ "$(inside systemctl is-enabled quorvane)" = enabled ] ||
        fail "after the pause quorvane is $(inside systemctl is-enabled quorvane)"
    [ "$(inside readlink "/proc/$(main_pid)/exe")" = /usr/sbin/quorvane ] ||
        fail "the daemon after the pause runs '$(inside readlink "/proc/$(main_pid)/exe")'"
    [ "$(inside dpkg-query -W -f='${Version}' quorvane)" = "$3" ] || fail "after the pause quorvane is not $3"
    waitfor "$patience" watching || fail "after the pause StatusText is '$(status_text)'"
    [ "$(inside sha256sum /var/log/quorvane.log)" = "$paused_sum" ] || fail "the pause's end logged a line"
    note "the pause ended: $3's daemon ($(main_pid)) runs and watches"
}

# private_memory_report: the private memory of the daemon that the package started, under the
# shipped unit, idle after a resolution of 1,000 unit files and 30 more reloads, by mapping
# (bench/private-memory.awk): Anonymous is what the daemon owns (the goal: 200 KiB at most);
# Private_Dirty also counts the binary's pages on this root's tmpfs layer, which a disk would
# have clean. Said, not judged: a benchmark's figure, in the test's output.
private_memory_report() {
    note "the daemon's private memory after 1,000 unit files and 30 reloads"
    i=1
    while [ "$i" -le 1000 ]; do
        printf '[Unit]\nDescription=generated %s\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n' \
            "$i" >"$rootfs/etc/systemd/system/qtest-generated-$i.service"
        i=$((i + 1))
    done
    inside systemctl daemon-reload
    QTEST_LIMIT=900 inside systemctl reload quorvane || fail "the reload with 1,000 unit files failed"
    rm "$rootfs"/etc/systemd/system/qtest-generated-*.service
    inside systemctl daemon-reload
    i=1
    while [ "$i" -le 30 ]; do
        QTEST_LIMIT=120 inside systemctl reload quorvane || fail "reload $i failed"
        i=$((i + 1))
    done
    # `systemctl reload` returns once the signal is sent: the last reloads end (their lines
    # written, READY=1 said) later. Done once the unit is active again and the daemon waits in
    # its loop's own poll, on its three descriptors (a call's poll waits on four), twice in a
    # row a second apart.
    reload_ends
    idle() {
        inside sh -c 'read -r call fds count rest </proc/$1/syscall &&
            { [ "$call" = 7 ] || [ "$call" = 271 ]; } && [ "$count" = 0x3 ]' sh "$(main_pid)"
    }
    settled() { idle && sleep 1 && idle && [ "$(inside systemctl is-active quorvane || true)" = active ]; }
    waitfor "$patience" settled || fail "the daemon did not settle after the reloads"
    inside awk -f /dev/stdin "/proc/$(main_pid)/smaps" <"$source/bench/private-memory.awk" >"$work/memory"
    sed 's/^/  /' "$work/memory"
    note "private memory of the idle daemon: $(awk '/ in all$/ { print $1, $2 }' "$work/memory") (Anonymous)"
}

# expect_file PATH "MODE OWNER GROUP" inside.
expect_file() {
    got=$(inside stat -c '%a %U %G' "$1" 2>&1 || true)
    [ "$got" = "$2" ] || fail "$1: expected '$2', got '$got'"
}

# purge LIST: `apt-get purge quorvane`, after which the file list is LIST again, but for what
# systemd itself keeps of a unit that was enabled (its now empty .wants directories).
purge() {
    note "apt-get purge quorvane"
    QTEST_LIMIT=120 inside apt-get purge -y -q quorvane >>"$work/apt.log" 2>&1 ||
        fail "apt-get purge: $(tail -20 "$work/apt.log")"
    [ -z "$(inside dpkg-query -W -f='${Status}' quorvane 2>/dev/null)" ] ||
        fail "dpkg still knows quorvane after the purge"
    ! inside pgrep -x quorvane >/dev/null || fail "a daemon still runs after the purge"
    file_list >"$work/after-purge"
    if ! diff "$1" "$work/after-purge" >"$work/purge.diff"; then
        left=""
        for path in $(sed -n 's/^> //p' "$work/purge.diff"); do
            case $path in
                /etc/systemd/system/*.wants | /var/lib/systemd/deb-systemd-helper-enabled/*.wants)
                    [ -z "$(inside ls -A "$path")" ] && continue ;;
            esac
            left="$left $path"
        done
        taken=$(sed -n 's/^< //p' "$work/purge.diff" | tr '\n' ' ')
        [ -z "$left" ] && [ -z "$taken" ] || fail "the purge left:$left; took: $taken"
    fi
}

# need_bookworm_host: the package of the bookworm tests is built on this machine (host_deb),
# so this machine must run Debian 12; else the test is unavailable.
need_bookworm_host() {
    host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ "$host_release" = bookworm ] ||
        unavailable "the bookworm package is built on this machine, which runs ${host_release:-no known release}, not bookworm"
}

# shipped_story RELEASE DEB FIRST KEEP [UNIT_DIR]: in the booted root of RELEASE, DEB (the version under
# test, built for RELEASE) installed with `apt-get install ./quorvane_*.deb`, so that its own
# maintainer scripts enable and start the unit, and the shipped unit put through its story
# there: start then at once reload, the status, a failed unit restarted from inside the
# sandbox at the first real tick, the journal holding the log file's lines, `logrotate -f`
# with the shipped snippet, and a purge that leaves nothing behind. Then the upgrade path from
# FIRST (upgrade_path) to the same tree rebuilt there as the next version (without its
# tests, while the story waits for its tick), which is kept in KEEP; the trigger's unit there
# is in UNIT_DIR (upgrade_path's default when not given or empty). With NEXT_DEB, the upgrade
# is to that package of the next version instead, and nothing is built or kept.
#   shipped_story RELEASE DEB FIRST KEEP [UNIT_DIR [NEXT_DEB]]
shipped_story() {
    story_release=$1
    deb=$2
    story_first=$3
    story_keep=$4
    story_unit_dir=${5:-}
    version=$QR_VERSION
    next=${version%.*}.$((${version##*.} + 1))
    # The next version's tree, as a fresh clone has it, in the build directory (/srv/build,
    # left out of the file lists).
    build=$rootfs/srv/build
    if [ -n "${6:-}" ]; then
        next_deb=$6
    else
        next_version_tree "$build/next/quorvane-$next" "$next"
        note "the build of $next (nocheck), meanwhile"
        QTEST_LIMIT=1200 inside sh -c "cd /srv/build/next/quorvane-$next &&
            DEB_BUILD_OPTIONS='nocheck parallel=2' dpkg-buildpackage -us -uc -b >/srv/build/next.log 2>&1
            echo \$? >/srv/build/next.status" &
        meanwhile=$!
        next_deb=$work/debs/quorvane_${next}_$arch.deb
    fi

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

    if [ -z "${6:-}" ]; then
        wait "$meanwhile" || true
        cp "$build/next.log" "$build/next.status" "$work/" 2>/dev/null || true
        [ "$(cat "$work/next.status" 2>/dev/null)" = 0 ] ||
            fail "the build of $next on $story_release failed: $(tail -40 "$work/next.log" 2>/dev/null)"
        mkdir -p "$work/debs" "$story_keep"
        cp "$build/next/quorvane_${next}_$arch.deb" "$work/debs/"
        cp "$build/next/quorvane_${next}_$arch.deb" "$story_keep/"
        rm -rf "$build"
    fi
    purge "$work/before"
    upgrade_path "$story_first" "$next_deb" "$next" $story_unit_dir
}
