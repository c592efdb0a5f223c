#!/bin/sh
# systemd-analyze verify accepts the installed unit: it checks every key, that the
# programs it runs exist and that its manual page is there. Any warning counts as failure
# (verify exits 0 on unknown keys). systemd-analyze security rates its sandbox SAFE: an
# overall exposure of at most 1.0.
. "$(dirname "$0")/lib.sh"
fresh_dir unit
need_namespaces

# systemd-analyze stamps /run/systemd/systemd-units-load, as a manager does when it loads
# units, and makes its working directories in /tmp whatever TMPDIR says: every run here gets
# a /run and a /tmp of its own, so that the host's stay as they were. The scratch directory,
# where all it reads is, stays where it is, even in a tree checked out under /tmp.
private_run='mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/scratch &&
    mount --bind "$QP_SCRATCH" /run/scratch && mount -t tmpfs -o mode=1777 tmpfs /tmp &&
    mkdir -p "$QP_SCRATCH" && mount --bind /run/scratch "$QP_SCRATCH"'
analyze() {
    unshare --mount sh -c "$private_run"' && exec systemd-analyze "$@"' sh "$@"
}

# verify_clean LABEL COMMAND...: COMMAND, a verify run, succeeds and prints nothing.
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
# (verify looks for the unit's manual page on MANPATH.)
export MANPATH="$prefix_root/share/man"
verify_clean prefix analyze verify "$prefix_root/lib/systemd/system/quorvane.service"

# exposure LABEL COMMAND...: the overall exposure that COMMAND, a systemd-analyze security
# run, reports (empty if none); its whole output stays in $work/LABEL.security.
exposure() {
    label=$1
    shift
    "$@" >"$work/$label.security" 2>&1 || true
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$work/$label.security"
}
at_most_one() { [ -n "$1" ] && awk -v score="$1" 'BEGIN { exit !(score <= 1.0) }'; }
# expose_safe LABEL COMMAND...: the exposure COMMAND reports is at most 1.0 ("SAFE").
expose_safe() {
    score=$(exposure "$@")
    if [ -z "$score" ]; then
        fail "systemd-analyze security gave no exposure for the $1 unit: $(cat "$work/$1.security")"
    elif ! at_most_one "$score"; then
        fail "the $1 unit's exposure is $score, above 1.0: $(grep '✗' "$work/$1.security")"
    fi
}
expose_safe prefix analyze security --offline=yes \
    "$prefix_root/lib/systemd/system/quorvane.service"

# The check is real: a unit whose program is missing is rejected.
sed "s|^ExecStart=[^ ]*|ExecStart=$work/missing/quorvane|" \
    "$prefix_root/lib/systemd/system/quorvane.service" >"$work/quorvane.service"
if analyze verify "$work/quorvane.service" \
    >"$work/missing.out" 2>&1 && [ ! -s "$work/missing.out" ]; then
    fail "systemd-analyze verify accepted a unit whose ExecStart does not exist"
fi

# The packaged unit names /usr/sbin/quorvane: verify it as shipped, in a private mount
# namespace whose /usr/sbin is the package's.
root="$work/root"
dpkg-deb -x "$deb_dir"/quorvane_*.deb "$root"
verify_clean package unshare --mount sh -c "$private_run"' &&
    mount --bind "$1/usr/sbin" /usr/sbin &&
    MANPATH="$1/usr/share/man" exec systemd-analyze verify "$1/usr/lib/systemd/system/quorvane.service"' \
    sh "$root"
expose_safe package unshare --mount sh -c "$private_run"' &&
    mount --bind "$1/usr/sbin" /usr/sbin &&
    exec systemd-analyze security --offline=yes "$1/usr/lib/systemd/system/quorvane.service"' \
    sh "$root"

# The exposure check is real: the same unit without its sandbox is rated above 1.0.
sed '/^# The sandbox/,/^\[Install\]/{/^\[Install\]/!d}' \
    "$prefix_root/lib/systemd/system/quorvane.service" >"$work/bare.service"
score=$(exposure bare analyze security --offline=yes "$work/bare.service")
[ -n "$score" ] && ! at_most_one "$score" ||
    fail "the unit without its sandbox was rated '$score', not above 1.0"

finish
