#!/bin/sh
# make-root.sh RELEASE ROOTS: a minimal Debian root of RELEASE made with mmdebstrap in
# ROOTS/RELEASE, from Debian's default archive (as apt reaches it here), for the release tests
# to boot. It holds systemd, procps, logrotate and autopkgtest (to run the package's own tests
# there). The root of the release the package is built on (trixie) is a fresh machine set up
# as the README says: git, to clone with, dbus (as on any Debian machine run by systemd;
# systemd-run needs it), and then
# what `sh scripts/install-deps` installs when it runs in the root as it is made, with the
# archive reachable (the compilers, the test tools and what building the package needs); and
# memcached's packages, downloaded, not installed, in /srv/debs.
# Made afresh each time (a run makes it once, as the setup of the tests that use it),
# atomically: a root that is there is complete.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 RELEASE ROOTS" >&2; exit 2; }
release=$1
roots=$2
need_booting
command -v mmdebstrap >/dev/null 2>&1 || unavailable "no mmdebstrap (scripts/install-deps installs it)"

packages=systemd,procps,logrotate,autopkgtest
set --
case $release in
    trixie)
        packages=$packages,git,dbus
        # install-deps with its lists, run in the root as a new user runs it, then removed;
        # and memcached's packages downloaded to /srv/debs (not installed), for the trigger
        # tests, which install a real catalogue package with no archive to reach.
        set -- --customize-hook='mkdir "$1/root/setup"' \
            --customize-hook="copy-in $source/scripts/install-deps $source/scripts/deps.txt $source/scripts/deps-demo.txt /root/setup" \
            --customize-hook='chroot "$1" sh /root/setup/install-deps' \
            --customize-hook='rm -r "$1/root/setup"' \
            --customize-hook='chroot "$1" apt-get clean' \
            --customize-hook='chroot "$1" apt-get install -y -q --download-only memcached' \
            --customize-hook='mkdir "$1/srv/debs" && mv "$1"/var/cache/apt/archives/*.deb "$1/srv/debs/"'
        ;;
esac

mkdir -p "$roots"
target=$roots/$release
partial=$roots/$release.partial
remove_tree "$target"
remove_tree "$partial"
started=$(date +%s)
# In a mount namespace of its own: whatever it mounts in the root goes with it.
# Its log has the seconds since the start on each line.
{
    timeout 900 unshare --mount --propagation private mmdebstrap --mode=root --variant=apt \
        --include="$packages" --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata "$@" \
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
echo "PASS: $release root in $(($(date +%s) - started)) s: $(du -sh "$target" | cut -f1), $packages${1:+ and what install-deps installs}"
