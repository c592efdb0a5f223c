#!/bin/sh
# Installs the build the ways an administrator does from source, for the other packaging
# tests: with `cmake --install` to a prefix and to /usr below a DESTDIR (packaging.build makes
# the Debian package). Checks that every file lands in its place with the paths the prefix
# calls for.
. "$(dirname "$0")/lib.sh"

rm -rf "$prefix_root" "$usr_root"
mkdir -p "$installed"
cd "$installed"

# Everything is in the default component. Naming it sends the list of installed files to
# install_manifest_Unspecified.txt, so that the administrator's install_manifest.txt (the
# list to uninstall by) is left alone.
keep=$(cat "$QP_BUILD/install_manifest.txt" 2>/dev/null || echo none)
cmake --install "$QP_BUILD" --prefix "$prefix_root" --component Unspecified >prefix.log
DESTDIR="$usr_root" cmake --install "$QP_BUILD" --prefix /usr --component Unspecified >destdir.log
manifest=$(cat "$QP_BUILD/install_manifest_Unspecified.txt")
expect_eq "install_manifest.txt after the test installs" "$keep" \
    "$(cat "$QP_BUILD/install_manifest.txt" 2>/dev/null || echo none)"

# layout ROOT SBIN MAN TMPFILES UNITS ETC
layout() {
    expect_file "$1/$2/quorvane" 755 0 0
    expect_file "$1/$3/man8/quorvane.8" 644 0 0
    expect_file "$1/$4/quorvane.conf" 644 0 0
    expect_file "$1/$5/quorvane.service" 644 0 0
    expect_file "$1/$6/logrotate.d/quorvane" 644 0 0
}
layout "$prefix_root" sbin share/man lib/tmpfiles.d lib/systemd/system etc
layout "$usr_root" usr/sbin usr/share/man usr/lib/tmpfiles.d usr/lib/systemd/system etc
[ ! -e "$usr_root/usr/etc" ] || fail "the prefix /usr put configuration below /usr/etc"

# The unit runs the binary where it was installed; for /usr it is the unit as written.
expect_eq "ExecStart under $prefix_root" "ExecStart=$prefix_root/sbin/quorvane --daemon" \
    "$(grep '^ExecStart=' "$prefix_root/lib/systemd/system/quorvane.service")"
cmp -s "$QP_SOURCE/packaging/quorvane.service" "$usr_root/usr/lib/systemd/system/quorvane.service" ||
    fail "the unit installed below /usr differs from packaging/quorvane.service"

# The manifest of the last install names every file, so that it can be uninstalled.
for file in sbin/quorvane share/man/man8/quorvane.8 lib/tmpfiles.d/quorvane.conf \
    lib/systemd/system/quorvane.service; do
    echo "$manifest" | grep -qx "/usr/$file" || fail "install_manifest.txt lacks /usr/$file"
done
echo "$manifest" | grep -qx /etc/logrotate.d/quorvane ||
    fail "install_manifest.txt lacks /etc/logrotate.d/quorvane"

expect_eq "installed binary -v" "quorvane v$QP_VERSION" "$("$prefix_root/sbin/quorvane" -v)"

finish
