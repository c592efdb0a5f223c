#!/bin/sh
# make-root.sh RELEASE ROOTS: a minimal Debian root of RELEASE made with mmdebstrap in
# ROOTS/RELEASE, from Debian's default archive (as apt reaches it here), for the release tests
# to boot. It holds systemd, procps and logrotate; the root of the release the package is
# built on (trixie) also what `dpkg-buildpackage -us -uc -b` needs for this package
# (build-essential and debian/control's Build-Depends) and lintian. Made afresh each time
# (a run makes it once, as the setup of the tests that use it), atomically: a root that is
# there is complete. Documentation, manual pages and translations of the root's own packages
# are left out while it is made (faster); packages installed later get theirs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 RELEASE ROOTS" >&2; exit 2; }
release=$1
roots=$2
need_booting
command -v mmdebstrap >/dev/null 2>&1 || unavailable "no mmdebstrap (scripts/install-deps installs it)"

packages=systemd,procps,logrotate
case $release in
    trixie)
        # Build-Depends, without versions and build profiles; debhelper-compat is debhelper's.
        build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$source/debian/control" |
            sed '$d; s/^Build-Depends://' | tr ',' '\n' | awk 'NF { print $1 }' |
            sed 's/^debhelper-compat$/debhelper/' | tr '\n' ',')
        packages=$packages,build-essential,${build_depends}lintian
        ;;
esac

mkdir -p "$roots"
target=$roots/$release
partial=$roots/$release.partial
remove_tree "$target"
remove_tree "$partial"
started=$(date +%s)
# dpkg's exclusions apply only while the root is made.
# In a mount namespace of its own: whatever it mounts in the root goes with it.
# Its log has the seconds since the start on each line.
{
    timeout 900 unshare --mount --propagation private mmdebstrap --mode=root --variant=apt \
        --include="$packages" --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
        "$release" "$partial" </dev/null 2>&1
    echo "exit status $?"
} | while IFS= read -r line; do
    echo "$(($(date +%s) - started)) $line"
done >"$roots/$release.log"
grep -q ' exit status 0$' "$roots/$release.log" ||
    { tail -30 "$roots/$release.log"; remove_tree "$partial"; echo "FAIL: mmdebstrap $release failed"; exit 1; }
# A machine-id makes it a machine that has booted before: no first-boot setup.
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$partial/etc/machine-id"
echo >>"$partial/etc/machine-id"
mv "$partial" "$target"
echo "PASS: $release root in $(($(date +%s) - started)) s: $(du -sh "$target" | cut -f1), $packages"
