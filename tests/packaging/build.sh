#!/bin/sh
# Builds the Debian package as README says, `dpkg-buildpackage -us -uc -b`, from a copy of
# the tree as a fresh clone has it, for the other packaging tests. The package lands in
# $deb_dir, under the build tree. The build runs the tests labelled "unprivileged" (those
# that need neither root nor a running service manager), and only those, all passing.
. "$(dirname "$0")/lib.sh"

mkdir -p "$installed"
log="$installed/dpkg-buildpackage.log"
build_package "$deb_dir" "$log" ||
    { fail "dpkg-buildpackage failed: $(tail -40 "$log")"; finish; }
[ -f "$deb" ] || fail "dpkg-buildpackage made no $(basename "$deb") in $deb_dir"
for product in "quorvane_${QP_VERSION}_$(dpkg --print-architecture).changes" \
    "quorvane_${QP_VERSION}_$(dpkg --print-architecture).buildinfo"; do
    [ -f "$deb_dir/$product" ] || fail "dpkg-buildpackage made no $product"
done

# dh_auto_test: every test it ran carries the label, and the unprivileged programs all ran.
# They are counted in the package's own build tree, which nothing uses any more: a ctest in
# the live build tree would rewrite the log of the run that is testing it.
package_build=$(find "$deb_dir/quorvane-$QP_VERSION" -maxdepth 1 -type d -name 'obj-*' | head -1)
expected=$(cd "$package_build" && ctest -N -L unprivileged | sed -n 's/^Total Tests: //p')
ran=$(sed -n 's/^100% tests passed, 0 tests failed out of //p' "$log")
[ -n "$expected" ] && [ "$expected" -gt 0 ] || fail "no test in $package_build is labelled unprivileged"
expect_eq "tests run and passed by dh_auto_test" "$expected" "$ran"
grep -q 'ctest.*-L unprivileged\|ARGS+=-L unprivileged' "$log" ||
    fail "dh_auto_test did not select the unprivileged tests"
if grep -q '_NOT_BUILT' "$log" && grep -Eq 'Test +#[0-9]+: [a-z_]+_NOT_BUILT' "$log"; then
    fail "dh_auto_test ran a test program the package build does not build"
fi

finish
