#!/bin/sh
# systemd-analyze verify accepts the installed unit: it checks every key, that the
# programs it runs exist and that its manual page is there. Any warning counts as failure
# (verify exits 0 on unknown keys).
. "$(dirname "$0")/lib.sh"
fresh_dir unit

# verify_unit LABEL MANPATH UNIT [namespace setup]: runs verify, output must be empty.
verify_clean() {
    label=$1
    shift
    if ! "$@" >"$work/$label.out" 2>&1; then
        fail "systemd-analyze verify rejects the $label unit: $(cat "$work/$label.out")"
    elif [ -s "$work/$label.out" ]; then
        fail "systemd-analyze verify warns about the $label unit: $(cat "$work/$label.out")"
    fi
}

# Installed to a prefix: ExecStart names the installed binary, which exists on this host.
verify_clean prefix env MANPATH="$prefix_root/share/man" \
    systemd-analyze verify "$prefix_root/lib/systemd/system/quorvane.service"

# The check is real: a unit whose program is missing is rejected.
sed "s|^ExecStart=[^ ]*|ExecStart=$work/missing/quorvane|" \
    "$prefix_root/lib/systemd/system/quorvane.service" >"$work/quorvane.service"
if MANPATH="$prefix_root/share/man" systemd-analyze verify "$work/quorvane.service" \
    >"$work/missing.out" 2>&1 && [ ! -s "$work/missing.out" ]; then
    fail "systemd-analyze verify accepted a unit whose ExecStart does not exist"
fi

# The packaged unit names /usr/sbin/quorvane: verify it as shipped, in a private mount
# namespace whose /usr/sbin is the package's.
need_namespaces
root="$work/root"
dpkg-deb -x "$deb_dir"/quorvane_*.deb "$root"
verify_clean package unshare --mount sh -c 'mount --bind "$1/usr/sbin" /usr/sbin &&
    MANPATH="$1/usr/share/man" exec systemd-analyze verify "$1/usr/lib/systemd/system/quorvane.service"' \
    sh "$root"

finish
