#!/bin/sh
# The README's install from source on a minimal Debian 12 machine run by its own systemd: in the
# bookworm root, which has no compiler, the tools that `sh scripts/install-deps build` names
# (scripts/deps-build.txt, downloaded with what they depend on beyond the root when the root was
# made: roots/bookworm.downloads) installed from that download, and nothing else to build with.
# From the tree as a fresh clone has it, `install-deps build` finds nothing missing (the root
# has no network: it would fail asking apt), the README's commands build and install the
# daemon, whose unit runs it from /usr/local and restarts a failed unit at its first real tick;
# then the README's uninstall leaves the system as before, but for the log file and the empty
# directories the install made under /usr/local, which stay, as the README says.
. "$(dirname "$0")/lib.sh"
need_booting
fresh_work source "$0" "$@"

listed() { sed 's/#.*//' "$1" | awk 'NF' | tr '\n' ' ' | sed 's/ *$//; s/  */ /g'; }
tools=$(listed "$source/scripts/deps-build.txt")
downloaded=$(sed 's/#.*//' "$release_dir/roots/bookworm.downloads" | awk -v first="${tools%% *}" '$1 == first' |
    sed 's/ *$//')
[ "$downloaded" = "$tools" ] ||
    fail "roots/bookworm.downloads has '$downloaded' where deps-build.txt lists '$tools'"

note "booting the bookworm root"
boot bookworm
inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = bookworm ]' || fail "the root is not bookworm"
for tool in g++ c++ cmake make; do
    ! inside sh -c "command -v $tool" >/dev/null || fail "the bookworm root has $tool before the install"
done
note "apt-get install of $tools, from the root's download of them"
QTEST_LIMIT=300 inside sh -c "apt-get install -y -q /srv/debs/${tools%% *}/*.deb" >"$work/apt.log" 2>&1 ||
    fail "apt-get install of $tools: $(tail -20 "$work/apt.log")"
note "$(inside g++ --version | head -1); $(inside cmake --version | head -1)"
watched_units
next_version_tree "$rootfs/srv/build/quorvane" ""
file_list >"$work/before"

readme_run "Or from source" 900 /srv/build/quorvane ||
    fail "the README's install from source failed: $(tail -40 "$work/readme.out")"
! grep -q '^installing:\|apt-get' "$work/readme.out" || fail "install-deps build had something to install"
expect_state quorvane active
[ "$(inside systemctl is-enabled quorvane)" = enabled ] || fail "the unit is not enabled"
unit_file=$(property quorvane FragmentPath)
[ "$unit_file" = /usr/local/lib/systemd/system/quorvane.service ] || fail "the unit runs from $unit_file"
waitfor "$patience" watching || fail "the daemon of the source install reports '$(status_text)'"
first=$(main_pid)
[ "$(inside readlink "/proc/$first/exe")" = /usr/local/sbin/quorvane ] ||
    fail "the daemon runs '$(inside readlink "/proc/$first/exe")'"
expect_file /var/log/quorvane.log "640 root adm"
inside test -f /etc/logrotate.d/quorvane || fail "no /etc/logrotate.d/quorvane"
note "installed from source: $(status_text)"
first_tick_restarts_nginx

readme_run "For a source install (the log stays" 120 /srv/build/quorvane ||
    fail "the README's uninstall of a source install failed: $(tail -20 "$work/readme.out")"
expect_state quorvane inactive
! inside pgrep -x quorvane >/dev/null || fail "a daemon runs after the uninstall"
! inside systemctl cat quorvane >/dev/null 2>&1 || fail "the manager still has the unit after the uninstall"
file_list >"$work/after"
diff "$work/before" "$work/after" >"$work/uninstall.diff" || true
left=""
for path in $(sed -n 's/^> //p' "$work/uninstall.diff"); do
    case $path in
        /var/log/quorvane.log) continue ;;
        /usr/local/*) [ -z "$(inside find "$path" -mindepth 1 ! -type d)" ] && continue ;;
    esac
    left="$left $path"
done
taken=$(sed -n 's/^< //p' "$work/uninstall.diff" | tr '\n' ' ')
[ -z "$left$taken" ] || fail "the uninstall left:$left; took: $taken"
grep -qx '> /var/log/quorvane.log' "$work/uninstall.diff" || fail "the uninstall took the log file"
note "uninstalled: the system as before, but for /var/log/quorvane.log and the empty directories of /usr/local: $(sed -n 's/^> //p' "$work/uninstall.diff" | grep '^/usr/local' | tr '\n' ' ')"
note "PASS"
