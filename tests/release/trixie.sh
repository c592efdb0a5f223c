#!/bin/sh
# Debian 13 (trixie), from its own packages: in the trixie root booted with its own systemd,
# the package that release.readme built there (with its build-time tests, and checked by
# trixie's lintian) through the shipped unit's story (lib.sh, shipped_story): installed with
# apt, its unit's start, reload, status, first tick, logrotate and journal, the manager's
# watchdog ending a daemon stopped with SIGSTOP and starting it again, its purge, and the
# upgrade path from it to the same tree rebuilt there as the next version, which is kept in
# $QR_SCRATCH/debs for release.piuparts.upgrade.
. "$(dirname "$0")/lib.sh"
need_booting
fresh_work trixie "$0" "$@"
deb=$QR_SCRATCH/debs/quorvane_${QR_VERSION}_$arch.deb
[ -f "$deb" ] || fail "no $deb (release.readme builds it)"

note "booting the trixie root"
boot trixie
inside sh -c '. /etc/os-release && [ "$VERSION_CODENAME" = trixie ]' || fail "the root is not trixie"
note "$(inside systemctl --version | head -1)"
shipped_story trixie "$deb" "$deb" "$QR_SCRATCH/debs"
note "PASS"
