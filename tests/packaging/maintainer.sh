#!/bin/sh
# The package's maintainer scripts: debhelper's snippet creates the log file (in DPKG_ROOT
# too); the package's own code enables the unit on install (deb-systemd-helper), has this
# system's manager start it on install, restart it on upgrade and stop it on removal, all
# through deb-systemd-invoke, never systemctl for a unit itself, and forgets it on purge; the
# purge also takes the log file and its rotations, and nothing else. No line of debhelper's
# systemd snippets is there, and no script asks a running manager anything when installing
# into another root (DPKG_ROOT). A file trigger on the unit directories makes the postinst ask
# a running daemon to reload, through deb-systemd-invoke, and nothing more: run here as dpkg
# runs it, with a scripted systemctl. (package.sh runs the scripts for real into a scratch
# root on a host whose manager seems to run; the release tests under real managers.)
. "$(dirname "$0")/lib.sh"
fresh_dir maintainer
control="$work/control"
dpkg-deb -e "$deb" "$control" || { fail "cannot read the control data of $deb"; finish; }

# script | what one of its lines holds (a fixed string).
while IFS='|' read -r script line; do
    grep -qF "$line" "$control/$script" || fail "$script lacks: $line"
done <<'LINES'
postinst|systemd-tmpfiles ${DPKG_ROOT:+--root="$DPKG_ROOT"} --create quorvane.conf
postinst|if deb-systemd-helper --quiet was-enabled quorvane.service; then
postinst|deb-systemd-helper enable quorvane.service >/dev/null || true
postinst|deb-systemd-helper update-state quorvane.service >/dev/null || true
postinst|if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
postinst|if [ -n "$2" ]; then action=restart; else action=start; fi
postinst|deb-systemd-invoke "$action" quorvane.service >/dev/null || true
prerm|if [ -z "${DPKG_ROOT:-}" ] && [ "$1" = remove ] && [ -d /run/systemd/system ]; then
prerm|deb-systemd-invoke stop quorvane.service >/dev/null || true
postinst|if [ "$1" = triggered ]; then
postinst|deb-systemd-invoke try-reload-or-restart quorvane.service >/dev/null || true
postrm|if [ "$1" = remove ] && [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
postrm|for log in "${DPKG_ROOT:-}"/var/log/quorvane.log*; do
postrm|if [ -f "$log" ] && [ ! -L "$log" ]; then
postrm|deb-systemd-helper purge quorvane.service >/dev/null || true
postrm|exit 0
LINES
grep -q '^# Automatically added by dh_installtmpfiles/' "$control/postinst" ||
    fail "the postinst has no dh_installtmpfiles snippet"
# The tmpfiles.d snippet comes first: the log file exists before the daemon starts.
creates=$(grep -n 'systemd-tmpfiles' "$control/postinst" | head -1 | cut -d: -f1)
starts=$(grep -n 'deb-systemd-invoke "$action"' "$control/postinst" | cut -d: -f1)
[ -n "$creates" ] && [ -n "$starts" ] && [ "$creates" -lt "$starts" ] ||
    fail "the postinst starts the daemon (line ${starts:-none}) before it creates the log file (line ${creates:-none})"

for script in postinst prerm postrm; do
    head -1 "$control/$script" | grep -qx '#!/bin/sh' || fail "$script is not a /bin/sh script"
    sh -n "$control/$script" || fail "$script is not valid sh"
    grep -q '^# Automatically added by dh_installsystemd/' "$control/$script" &&
        fail "$script has a dh_installsystemd snippet"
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

printf '%s\n' "interest-noawait /lib/systemd/system" "interest-noawait /usr/lib/systemd/system" \
    >"$work/triggers.expected"
diff -u "$work/triggers.expected" "$control/triggers" || fail "the package's triggers differ"

# The trigger's work, `postinst triggered DIRS`, in a private mount namespace whose /run says
# that a manager runs (or not) and whose /usr/sbin holds the policy-rc.d of the case (or
# none), with a scripted systemctl first on PATH. Each case: the exit status systemctl gives,
# "" or the policy-rc.d exit status, the environment, whether a manager runs, the calls
# expected. (What the manager does with the call, the daemon stopped or running, the release
# tests see.)
need_namespaces
standin="$work/standin"
mkdir -p "$standin/bin"
cp "$QP_STANDIN" "$standin/bin/systemctl"
while IFS='|' read -r case answer policy environment manager expected; do
    rm -f "$standin"/calls "$standin"/count.*
    echo "try-reload-or-restart quorvane.service exit:$answer" >"$standin/scenario"
    status=0
    # shellcheck disable=SC2086
    env $environment PATH="$standin/bin:$PATH" QSTANDIN_DIR="$standin" unshare --mount sh -c '
        mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /usr/sbin || exit 99
        [ "$2" = no ] || mkdir -p /run/systemd/system
        [ -z "$1" ] || printf "#!/bin/sh\nexit %s\n" "$1" >/usr/sbin/policy-rc.d
        [ -z "$1" ] || chmod 755 /usr/sbin/policy-rc.d
        exec "$3" triggered "/lib/systemd/system /usr/lib/systemd/system"' sh \
        "$policy" "$manager" "$control/postinst" >"$work/triggered.out" 2>&1 || status=$?
    expect_eq "$case: exit status of postinst triggered" 0 "$status"
    calls=$(cut -f9 "$standin/calls" 2>/dev/null | tr '\037' ' ' | tr '\n' ';')
    expect_eq "$case: systemctl calls" "$expected" "$calls"
done <<'CASES'
a manager runs|0||DPKG_ROOT=|yes|try-reload-or-restart quorvane.service;
the call fails|1||DPKG_ROOT=|yes|try-reload-or-restart quorvane.service;
policy-rc.d forbids it|0|101|DPKG_ROOT=|yes|
policy-rc.d allows it|0|0|DPKG_ROOT=|yes|try-reload-or-restart quorvane.service;
another root|0||DPKG_ROOT=/srv/image|yes|
no manager (a chroot, an image build)|0||DPKG_ROOT=|no|
CASES

finish
