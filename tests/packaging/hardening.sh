#!/bin/sh
# The daemon as packaged and as a plain `cmake --build` makes it carries the protections
# Debian builds its own binaries with. hardening-check sees PIE, the stack protector,
# read-only relocations and immediate binding in the binary itself; the compiler's record in
# the debug information (the package's is in its -dbgsym package) shows stack clash and
# control-flow protection, and the compile commands show _FORTIFY_SOURCE.
. "$(dirname "$0")/lib.sh"
fresh_dir hardening
command -v hardening-check >/dev/null || { fail "no hardening-check (install devscripts)"; finish; }
[ -f "$deb" ] || { fail "no package $deb"; finish; }
arch=$(dpkg --print-architecture)
dpkg-deb -x "$deb" "$work/package"
dpkg-deb -x "$deb_dir/quorvane-dbgsym_${QP_VERSION}_$arch.deb" "$work/dbgsym"
build_id=$(readelf -n "$work/package/usr/sbin/quorvane" | sed -n 's/.*Build ID: //p')
packaged_debug="$work/dbgsym/usr/lib/debug/.build-id/$(echo "$build_id" | cut -c1-2)/$(echo "$build_id" | cut -c3-).debug"
[ -f "$packaged_debug" ] || fail "no debug information for build ID $build_id in the -dbgsym package"

# check LABEL BINARY DEBUGINFO COMPILE_COMMANDS
check() {
    hardening-check "$2" >"$work/$1.out" 2>&1 || true
    for protection in 'Position Independent Executable' 'Stack protected' \
        'Read-only relocations' 'Immediate binding'; do
        grep -q "^ $protection: yes" "$work/$1.out" ||
            fail "$1: hardening-check: $(grep "^ $protection:" "$work/$1.out")"
    done
    # (A build without debug information has no such record.)
    if readelf -S "$3" | grep -q '\.debug_info'; then
        # The record of the unit compiled from src/main.cpp (a sanitizer runtime linked in
        # has records of its own).
        readelf --debug-dump=info "$3" | awk '/DW_AT_producer/ { producer = $0 }
            /DW_AT_name.*src\/main\.cpp$/ { print producer; exit }' >"$work/$1.producer"
        [ -s "$work/$1.producer" ] || fail "$1: no compiler record for src/main.cpp in $3"
        for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection -fPIE; do
            grep -q -- "$flag" "$work/$1.producer" || fail "$1: compiled without $flag"
        done
    fi
    # Sanitized builds leave _FORTIFY_SOURCE out.
    if [ "$1" = package ] || [ "$QP_SANITIZED" != ON ]; then
        grep '"command".*src/main\.cpp' "$4" | grep -q -- '-D_FORTIFY_SOURCE=[23]' ||
            fail "$1: src/main.cpp compiled without _FORTIFY_SOURCE"
    fi
    sed "s/^/  /" "$work/$1.out"
}

check package "$work/package/usr/sbin/quorvane" "$packaged_debug" \
    "$deb_dir/quorvane-$QP_VERSION/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/compile_commands.json"
check build "$QP_BUILD/quorvane" "$QP_BUILD/quorvane" "$QP_BUILD/compile_commands.json"

finish
