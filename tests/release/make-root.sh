#!/bin/sh
# make-root.sh NAME ROOTS: a minimal Debian root made with mmdebstrap in ROOTS/NAME, from
# Debian's default archive (as apt reaches it here): for the release tests to boot, NAME a
# release (trixie, bookworm, forky); for the architecture stage (tests/arch), RELEASE-KIND
# (trixie-cross, bookworm-cross, trixie-i386), of that release, its architectures those of
# roots/NAME.architectures, the first native, the others added inside the root only. It holds
# what roots/NAME.packages lists (RELEASE below stands for NAME); each line of roots/RELEASE.downloads
# names packages that are downloaded, with what they depend on beyond the root (not what they
# only recommend, such as needrestart, which would act on its own in the tests' apt runs),
# into /srv/debs/NAME (NAME: the line's first word), not installed: the booted roots have no
# network; /srv/debs/NAME/policy has what `apt-cache policy NAME` said then (which suites had
# it: the booted roots keep no lists of the archive). The root of the release the package is built on (trixie) is a fresh machine set
# up as the README says: what `sh scripts/install-deps` installs when it runs in the root as
# it is made, with the archive reachable (the compilers, the test tools and what building the
# package needs).
# Debian testing (forky) is a moving target: the archive's Release files reachable here may be
# past their Valid-Until date, so apt is told not to check it, as the make and the root's own
# apt (the option lands in its /etc/apt/apt.conf.d) need; and for the few entries testing
# lacks, unstable is added at the lowest priority (a package only it has is taken from it,
# nothing else) for the downloads, then removed: the booted root's apt knows testing alone.
# A root is kept under the build tree with the key of what made it (the lists, this script,
# install-deps and its lists): a later run with the same key uses it as it is. Made
# atomically: a root that is there is complete; one maker of a root at a time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 NAME ROOTS" >&2; exit 2; }
release=$1
roots=$2
suite=${release%%-*}
need_booting
command -v mmdebstrap >/dev/null 2>&1 || unavailable "no mmdebstrap (scripts/install-deps installs it)"

listed() { [ ! -f "$here/roots/$1" ] || sed 's/#.*//' "$here/roots/$1" | awk 'NF'; }
packages=$(listed "$release.packages" | tr '\n' ' ' | sed 's/ *$//; s/ /,/g')
set --
case $release in
    trixie)
        # install-deps with its lists, run in the root as a new user runs it, then removed.
        set -- --customize-hook='mkdir "$1/root/setup"' \
            --customize-hook="copy-in $source/scripts/install-deps $source/scripts/deps.txt $source/scripts/deps-demo.txt /root/setup" \
            --customize-hook='chroot "$1" sh /root/setup/install-deps' \
            --customize-hook='rm -r "$1/root/setup"'
        ;;
    forky)
        set -- --aptopt='Acquire::Check-Valid-Until "false"' \
            --customize-hook='sed -n "s/^\\(deb .*\\) forky /\\1 unstable /p" "$1/etc/apt/sources.list" >"$1/etc/apt/sources.list.d/qtest-unstable.list"' \
            --customize-hook='printf "Package: *\nPin: release a=unstable\nPin-Priority: 1\n" >"$1/etc/apt/preferences.d/qtest-unstable"' \
            --customize-hook='chroot "$1" apt-get update -q'
        ;;
esac
# A root of another architecture than this machine's is one whose programs this machine runs
# natively (i386 on amd64): mmdebstrap's check for an emulator (arch-test) is not needed.
if [ -f "$here/roots/$release.architectures" ]; then
    architectures=$(listed "$release.architectures" | tr ' \n' ',,' | sed 's/,*$//')
    set -- "$@" --architectures="$architectures"
    [ "${architectures%%,*}" = "$arch" ] || set -- "$@" --skip=check/qemu
fi
set -- "$@" --customize-hook='chroot "$1" apt-get clean'
while read -r name rest; do
    [ -n "$name" ] || continue
    set -- "$@" --customize-hook="chroot \"\$1\" apt-get install -y -q --no-install-recommends --download-only $name $rest" \
        --customize-hook="mkdir -p \"\$1/srv/debs/$name\" && mv \"\$1\"/var/cache/apt/archives/*.deb \"\$1/srv/debs/$name/\"" \
        --customize-hook="chroot \"\$1\" apt-cache policy $name >\"\$1/srv/debs/$name/policy\""
done <<EOF_LIST
$(listed "$release.downloads")
EOF_LIST
# (Each download's .deb files say which suite's version it is; the root's apt then forgets
# unstable: its lists are left, but read only for a source that is configured.)
[ "$release" != forky ] ||
    set -- "$@" --customize-hook='rm "$1/etc/apt/sources.list.d/qtest-unstable.list" "$1/etc/apt/preferences.d/qtest-unstable"'

key=$({
    echo "$release"
    cat "$here/roots/$release.packages" "$here/make-root.sh"
    for extra in downloads architectures; do
        [ ! -f "$here/roots/$release.$extra" ] || cat "$here/roots/$release.$extra"
    done
    [ "$release" != trixie ] || cat "$source/scripts/install-deps" "$source/scripts/deps.txt" "$source/scripts/deps-demo.txt"
} | sha256sum | cut -c1-16)
mkdir -p "$roots"
# One maker of a root at a time (roots-ahead.sh may be making it already): a second waits for
# the first, then finds the root made, or makes it after a first that failed.
exec 9>"$roots/$release.lock"
if ! flock -n 9; then
    echo "waiting for the $release root that another maker is making"
    flock 9
fi
target=$roots/$release
partial=$roots/$release.partial
if [ -x "$target/usr/bin/apt-get" ] && [ "$(cat "$roots/$release.key" 2>/dev/null)" = "$key" ]; then
    echo "PASS: $release root made before with the same lists (key $key; by an earlier run, or ahead of this test by roots-ahead.sh): $(du -sh "$target" | cut -f1)"
    exit 0
fi
remove_tree "$target"
remove_tree "$partial"
rm -f "$roots/$release.key"
started=$(date +%s)
# In a mount namespace of its own: whatever it mounts in the root goes with it.
# Its log has the seconds since the start on each line. Its bound, 45 minutes, is a safety net
# for a make that hangs, not a bound on the machine's speed: on two cores shared with the other
# tests, testing's root took more than 15 minutes.
{
    timeout 2700 unshare --mount --propagation private mmdebstrap --mode=root --variant=apt \
        --include="$packages" --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata "$@" \
        "$suite" "$partial" </dev/null 9>&- 2>&1
    echo "exit status $?"
} | while IFS= read -r line; do
    echo "$(($(date +%s) - started)) $line"
done >"$roots/$release.log"
if ! grep -q ' exit status 0$' "$roots/$release.log"; then
    tail -30 "$roots/$release.log"
    remove_tree "$partial"
    # apt refuses a Release file past its Valid-Until date ("is no longer valid", "expired"):
    # the archive reachable here is a snapshot older than a week.
    if grep -qiE 'Valid-Until|no longer valid|is expired' "$roots/$release.log"; then
        echo "FAIL: mmdebstrap $release failed: the archive's Release file is past its Valid-Until date (a snapshot); apt needs Acquire::Check-Valid-Until=false for it (mmdebstrap --aptopt, as forky's root has)"
    else
        echo "FAIL: mmdebstrap $release failed"
    fi
    exit 1
fi
# A machine-id makes it a machine that has booted before: no first-boot setup.
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$partial/etc/machine-id"
echo >>"$partial/etc/machine-id"
mv "$partial" "$target"
echo "$key" >"$roots/$release.key"
setup=$packages
[ "$release" != trixie ] || setup="$setup and what install-deps installs"
echo "PASS: $release root in $(($(date +%s) - started)) s: $(du -sh "$target" | cut -f1), $setup; downloaded: $(listed "$release.downloads" | awk '{ print $1 }' | tr '\n' ' ')"
