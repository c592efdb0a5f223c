#!/bin/sh
# lintian at --pedantic finds nothing to report in the binary package (the one the package
# build made) nor in the source package (debian/ itself: control, copyright, rules): no tag
# at all, informational ones too, but what the package's overrides (debian/source/
# lintian-overrides, debian/quorvane.lintian-overrides) name, each with its reason, and the
# tags that one supported release's lintian gives and that the package cannot avoid without
# another's lintian finding worse (lintian-accepted.sh says which and why: an override of a
# tag that a lintian does not know is an error there, alien-tag).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lintian-accepted.sh"
fresh_dir lintian
changes="$deb_dir/quorvane_${QP_VERSION}_$(dpkg --print-architecture).changes"
[ -f "$changes" ] || { fail "no $changes"; finish; }

# The source package, from a copy of the tree as a fresh clone has it.
export_tree "$work/quorvane-$QP_VERSION"
(cd "$work" && dpkg-source -b "quorvane-$QP_VERSION") >"$work/source.out" 2>&1 ||
    { fail "dpkg-source -b: $(cat "$work/source.out")"; finish; }

# (lintian warns on standard error when run as root. It leaves files of its ELF index in its
# temporary directory: that is this run's.)
mkdir "$work/tmp"
TMPDIR="$work/tmp" lintian --pedantic --display-info --fail-on error,warning,pedantic \
    "$work/quorvane_$QP_VERSION.dsc" "$changes" >"$work/tags" 2>"$work/err" ||
    fail "lintian --pedantic exits with $?: $(cat "$work/tags" "$work/err")"
lintian_findings "$work/tags" "$QP_SOURCE/debian/control" >"$work/found"
[ ! -s "$work/found" ] || fail "lintian --pedantic --display-info: $(cat "$work/found")"
sed 's/^/  /' "$work/tags"

finish
