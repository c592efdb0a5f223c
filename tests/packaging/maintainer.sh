#!/bin/sh
# The package's maintainer scripts are the ones debhelper generates: dh_installtmpfiles
# creates the log file (in DPKG_ROOT too), dh_installsystemd enables the unit and starts it on
# install, restarts it on upgrade, stops it on removal and forgets it on purge, all through
# deb-systemd-helper and deb-systemd-invoke, never systemctl for a unit itself; the purge
# also takes the log file. (package.sh runs them for real into a scratch root.)
. "$(dirname "$0")/lib.sh"
fresh_dir maintainer
control="$work/control"
dpkg-deb -e "$deb" "$control" || { fail "cannot read the control data of $deb"; finish; }

# script | what one of its lines holds (a fixed string). Debhelper's wording differs between
# releases (Debian 13's writes "$DPKG_ROOT" where Debian 12's writes "${DPKG_ROOT:-}", and
# drops a >/dev/null), so only the words that matter here are asked for.
while IFS='|' read -r script line; do
    grep -qF "$line" "$control/$script" || fail "$script lacks: $line"
done <<'LINES'
postinst|systemd-tmpfiles ${DPKG_ROOT:+--root="$DPKG_ROOT"} --create quorvane.conf
postinst|if deb-systemd-helper --quiet was-enabled 'quorvane.service'; then
postinst|deb-systemd-helper enable 'quorvane.service' >/dev/null || true
postinst|_dh_action=restart
postinst|_dh_action=start
postinst|deb-systemd-invoke $_dh_action 'quorvane.service' >/dev/null || true
prerm|[ "$1" = remove ] && [ -d /run/systemd/system ]
prerm|deb-systemd-invoke stop 'quorvane.service' >/dev/null || true
postrm|rm -f "${DPKG_ROOT:-}/var/log/quorvane.log" "${DPKG_ROOT:-}"/var/log/quorvane.log.[0-9]* \
postrm|"${DPKG_ROOT:-}"/var/log/quorvane.log-*
postrm|deb-systemd-helper purge 'quorvane.service' >/dev/null || true
postrm|exit 0
LINES
grep -q '^# Automatically added by dh_installtmpfiles/' "$control/postinst" ||
    fail "the postinst has no dh_installtmpfiles snippet"

for script in postinst prerm postrm; do
    head -1 "$control/$script" | grep -qx '#!/bin/sh' || fail "$script is not a /bin/sh script"
    sh -n "$control/$script" || fail "$script is not valid sh"
    grep -q '^# Automatically added by dh_installsystemd/' "$control/$script" ||
        fail "$script has no dh_installsystemd snippet"
    grep -q '^set -e$' "$control/$script" || fail "$script does not stop at the first error"
    # Only the manager's own reload is asked of systemctl directly.
    grep -E '(^|[^-])systemctl ' "$control/$script" | grep -v 'systemctl --system daemon-reload' \
        >"$work/$script.systemctl" && fail "$script runs systemctl: $(cat "$work/$script.systemctl")"
    grep -q '#DEBHELPER#' "$control/$script" && fail "$script still holds #DEBHELPER#"
    # Installed into another root, no script may ask the host's running manager anything.
    grep -n '/run/systemd/system' "$control/$script" |
        grep -vE '\[ -z "(\$\{DPKG_ROOT:-\}|\$DPKG_ROOT)" \]' \
        >"$work/$script.unguarded" &&
        fail "$script asks the running manager even under DPKG_ROOT: $(cat "$work/$script.unguarded")"
done
# No preinst: nothing is stopped before an upgrade, the daemon is restarted after it.
[ ! -e "$control/preinst" ] || fail "the package has a preinst"

finish
