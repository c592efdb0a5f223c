# Shared by the packaging tests. The test's CMakeLists passes, in the environment:
#   QP_SOURCE   the source tree        QP_BUILD    the build tree
#   QP_SCRATCH  scratch root (under the build tree)
#   QP_STANDIN  the scripted systemctl QP_VERSION  the project version
# Every test works in its own fresh directory $work under $QP_SCRATCH; the installs made by
# the setup tests are in $QP_SCRATCH/install.
set -eu
# mount(8) in a namespace that still has the host's /run would make /run/mount there for its
# notes: a path that cannot exist keeps it from noting anything.
export LIBMOUNT_UTAB=/proc/no-utab/utab

failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Exit status 77 is registered as "skipped".
skip() {
    echo "SKIP: $*" >&2
    exit 77
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}

fresh_dir() {
    work="$QP_SCRATCH/$1"
    rm -rf "$work"
    mkdir -p "$work"
}

installed="$QP_SCRATCH/install"
prefix_root="$installed/prefix"   # cmake --install --prefix $prefix_root
usr_root="$installed/destdir"     # DESTDIR=$usr_root cmake --install --prefix /usr
deb_dir="$installed/deb"          # dpkg-buildpackage's output (packaging.build)
deb="$deb_dir/quorvane_${QP_VERSION}_$(dpkg --print-architecture).deb"

# export_tree DIR: the source tree, without version control, build trees and the products of
# an earlier package build, copied to DIR, as a fresh clone has it.
export_tree() {
    mkdir -p "$1"
    (cd "$QP_SOURCE" && tar -c --exclude-vcs --exclude='./build*' --exclude=./.cache \
        --exclude='./obj-*' --exclude=./debian/quorvane --exclude=./debian/.debhelper \
        --exclude=./debian/files --exclude='./debian/*.substvars' \
        --exclude='./debian/*debhelper*' .) | tar -x -C "$1"
}

# tree_key DIR: a checksum of every file of the exported tree in DIR, names and contents.
tree_key() {
    (cd "$1" && find . -type f | LC_ALL=C sort | xargs -d '\n' sha256sum | sha256sum | cut -c1-16)
}

# build_package DIR LOG [DEB_BUILD_OPTIONS]: exports the tree to DIR/quorvane-VERSION and runs
# `dpkg-buildpackage -us -uc -b` there, so that the package lands in DIR (with DIR/tree.key,
# the key of the tree it was built from); output to LOG.
build_package() {
    tree="$1/quorvane-$QP_VERSION"
    rm -rf "$1"
    export_tree "$tree"
    tree_key "$tree" >"$1/tree.key"
    (cd "$tree" && env -u DEB_BUILD_PROFILES DEB_BUILD_OPTIONS="${3:-}" \
        dpkg-buildpackage -us -uc -b) >"$2" 2>&1
}

# Tests that need private mount namespaces skip without them, except on CI where they fail.
need_namespaces() {
    if ! unshare --mount true 2>/dev/null; then
        if [ "${CI:-}" = true ]; then
            echo "FAIL: private mount namespaces are required on CI" >&2
            exit 1
        fi
        skip "private mount namespaces are not available here"
    fi
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
    if [ "$2" != "$3" ]; then
        fail "$1: expected '$2', got '$3'"
    fi
}

# expect_file PATH MODE UID GID: a regular file with that octal mode and owner.
expect_file() {
    if [ ! -f "$1" ]; then
        fail "$1 is missing"
        return
    fi
    expect_eq "mode and owner of $1" "$2 $3 $4" "$(stat -c '%a %u %g' "$1")"
}

# A root that holds the users and groups the installed files name, as any system root does.
make_accounts() {
    mkdir -p "$1/etc"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$1/etc/passwd"
    printf 'root:x:0:\nadm:x:4:\n' >"$1/etc/group"
}

# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds.
wait_for() {
    limit=$(($1 * 10))
    shift
    while ! "$@"; do
        limit=$((limit - 1))
        [ "$limit" -gt 0 ] || return 1
        sleep 0.1
    done
}
