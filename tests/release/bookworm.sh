#!/bin/sh
# Debian 12 (bookworm), the release this machine runs: in a minimal bookworm root booted with
# its own systemd, the package built here (the packaging tests' build, or one made now)
# installed with apt, a failed unit restarted at the first real tick, the manager's watchdog
# ending a daemon stopped with SIGSTOP and starting it again (lib.sh,
# watchdog_restarts_frozen_daemon), and a purge; then the upgrade path (lib.sh, upgrade_path)
# from that package to the same tree rebuilt here as the next version, and the README's pause
# for maintenance through apt runs that change the package.
. "$(dirname "$0")/lib.sh"
need_booting
fresh_work bookworm "$0" "$@"
version=$QR_VERSION
next=${version%.*}.$((${version##*.} + 1))
need_bookworm_host

# Built on the host: the version under test (lib.sh, host_deb), and the next version without
# its tests (host_package, which release.fleet.trixie shares).
deb=$(host_deb) || fail "no package of $version built here"
note "the next version, $next, built here (nocheck), for the upgrade"
next_deb=$(host_package "$next") || fail "no package of $next built here"

note "booting the bookworm root"
boot bookworm
inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = bookworm ]' || fail "the root is not bookworm"
note "$(inside systemctl --version | head -1)"
watched_units

note "apt-get install ./$(basename "$deb"), and the manager's watchdog"
file_list >"$work/before"
apt_install "$deb"
expect_state quorvane active
waitfor "$patience" watching || fail "the daemon the package started reports '$(status_text)'"
first=$(main_pid)
first_tick_restarts_nginx
watchdog_restarts_frozen_daemon
purge "$work/before"

upgrade_path "$deb" "$next_deb" "$next"
note "PASS"
