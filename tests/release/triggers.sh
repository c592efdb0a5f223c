#!/bin/sh
# Debian 13 (trixie): services installed or removed after quorvane are watched or dropped
# without anyone reloading it by hand, through the package's file trigger on the unit
# directories, under trixie's dpkg, apt and systemd. In the trixie root booted with its own
# systemd, with memcached (a real catalogue package, from the root's own download of it)
# installed and then the package release.readme built: its removal with apt-get, a package
# made here that ships pure-ftpd.service in /usr/lib/systemd/system, and two such packages in
# one dpkg run each give one reload line, and the status agrees; the new unit, killed so that
# it fails, is restarted at the next real tick; with the daemon stopped, a package install
# succeeds and leaves it stopped; under a policy-rc.d that forbids actions nothing is reloaded.
# Every dpkg and apt run's lines are printed as logged.
. "$(dirname "$0")/lib.sh"
need_booting
fresh_work triggers "$0" "$@"
deb=$QR_SCRATCH/debs/quorvane_${QR_VERSION}_$arch.deb
[ -f "$deb" ] || fail "no $deb (release.readme builds it)"

note "booting the trixie root"
boot trixie
note "$(inside systemctl --version | head -1), $(inside dpkg --version | head -1)"
QTEST_LIMIT=180 inside sh -c 'apt-get install -y -q /srv/debs/memcached/*.deb' >>"$work/apt.log" 2>&1 ||
    fail "apt-get install memcached: $(tail -20 "$work/apt.log")"
expect_state memcached active

note "apt-get install ./$(basename "$deb")"
apt_install "$deb"
expect_state quorvane active
expect_logged "apt-get install ./$(basename "$deb")"
# The status names these units (whether or not a check has run since).
status_is() {
    case $(status_text) in
        "$1" | "$1; last check "*) return 0 ;;
    esac
    return 1
}
waitfor "$patience" status_is "watching 1 service: memcached" || fail "StatusText is '$(status_text)'"

QTEST_LIMIT=120 inside apt-get remove -y -q memcached >>"$work/apt.log" 2>&1 ||
    fail "apt-get remove memcached: $(tail -20 "$work/apt.log")"
expect_logged "apt-get remove memcached" "catalogue reloaded; watching 0 services"
waitfor "$patience" status_is "watching 0 services" || fail "after the removal StatusText is '$(status_text)'"

ftp=$(unit_package qtest-pure-ftpd /usr/lib/systemd/system pure-ftpd)
in_dpkg -i "$ftp"
expect_logged "dpkg -i $(basename "$ftp")" "catalogue reloaded; watching 1 services"
waitfor "$patience" status_is "watching 1 service: pure-ftpd" || fail "after dpkg -i StatusText is '$(status_text)'"

# Two packages in one run: one reload, at its end.
in_dpkg -i "$(unit_package qtest-fail2ban /usr/lib/systemd/system fail2ban)" \
    "$(unit_package qtest-supervisor /usr/lib/systemd/system supervisor)"
expect_logged "dpkg -i qtest-fail2ban.deb qtest-supervisor.deb" "catalogue reloaded; watching 3 services"
waitfor "$patience" status_is "watching 3 services: fail2ban pure-ftpd supervisor" ||
    fail "after dpkg -i of two StatusText is '$(status_text)'"

note "the new unit, killed so that it fails, at the next tick"
inside systemctl start pure-ftpd
inside systemctl kill -s KILL pure-ftpd
ftp_failed() { [ "$(inside systemctl is-active pure-ftpd || true)" = failed ]; }
waitfor "$patience" ftp_failed || fail "the killed pure-ftpd did not fail"
ticked() { inside grep -q ' pure-ftpd was down; restarted successfully$' /var/log/quorvane.log; }
waitfor $((60 + patience)) ticked || fail "the failed pure-ftpd was not restarted at the next tick"
expect_logged "the tick" "pure-ftpd was down; restarted successfully"
expect_state pure-ftpd active

note "a package installed while the daemon is stopped"
inside systemctl stop quorvane
in_dpkg -i "$(unit_package qtest-clamav /usr/lib/systemd/system clamav-daemon)"
expect_logged "dpkg -i qtest-clamav.deb, the daemon stopped"
expect_state quorvane inactive

note "under a policy-rc.d that forbids actions"
inside systemctl start quorvane
inside sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
in_dpkg -r qtest-clamav
expect_logged "dpkg -r qtest-clamav, policy-rc.d exiting 101"
waitfor "$patience" status_is "watching 4 services: clamav-daemon fail2ban pure-ftpd supervisor" ||
    fail "under the forbidding policy-rc.d StatusText is '$(status_text)'"
inside rm /usr/sbin/policy-rc.d
note "PASS"
