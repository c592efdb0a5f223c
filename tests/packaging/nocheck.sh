#!/bin/sh
# With DEB_BUILD_OPTIONS=nocheck the package build builds and runs no test, and makes the
# same package: the same files with the same modes, and the same control data.
. "$(dirname "$0")/lib.sh"
fresh_dir nocheck
log="$work/dpkg-buildpackage.log"
build_package "$work/out" "$log" nocheck ||
    { fail "dpkg-buildpackage with nocheck failed: $(tail -40 "$log")"; finish; }
plain="$work/out/$(basename "$deb")"
[ -f "$plain" ] || { fail "no $(basename "$deb") with nocheck"; finish; }

if grep -Eq 'tests passed|Test +#[0-9]+:' "$log"; then
    fail "tests ran with nocheck: $(grep -E 'tests passed|Test +#' "$log" | head -3)"
fi
built=$(find "$work/out/quorvane-$QP_VERSION/obj-"* -name '*_test' -type f 2>/dev/null | head -3)
expect_eq "test programs built with nocheck" "" "$built"

listing() { dpkg-deb --contents "$1" | awk '{ print $1, $2, $6 }' | sort; }
listing "$deb" >"$work/checked"
listing "$plain" >"$work/nocheck"
diff "$work/checked" "$work/nocheck" >"$work/contents.diff" ||
    fail "the packages differ in their files: $(cat "$work/contents.diff")"
for field in Package Version Architecture Depends Recommends Maintainer Description; do
    expect_eq "$field with nocheck" "$(dpkg-deb --field "$deb" "$field")" \
        "$(dpkg-deb --field "$plain" "$field")"
done
for member in postinst prerm postrm conffiles; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$member" >"$work/$member.checked"
    dpkg-deb --ctrl-tarfile "$plain" | tar -xO "./$member" >"$work/$member.nocheck"
    cmp -s "$work/$member.checked" "$work/$member.nocheck" || fail "$member differs with nocheck"
done

finish
