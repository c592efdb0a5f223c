#!/bin/sh
# lintian at --pedantic finds nothing to report in the binary package (the one the package
# build made) nor in the source package (debian/ itself: control, copyright, rules): no tag
# at all, informational ones too, but what the package's overrides (debian/source/
# lintian-overrides, debian/quorvane.lintian-overrides) name, each with its reason. Two tags
# only a lintian newer than Debian 12's gives are let be: out-of-date-standards-version (Debian
# 12's lintian knows policy up to 4.6.2 and warns about a newer Standards-Version, so 4.6.2 is
# the newest that both supported releases take), and an unused override of a tag that this
# lintian no longer has (one Debian 12's gives). Any other word about the Standards-Version is
# a finding.
. "$(dirname "$0")/lib.sh"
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
: >"$work/found"
# (Each line: "L: PACKAGE[ source]: TAG [POINTER...]"; "N:" lines explain the one before.)
sed -E 's/^([A-Z]): [^ ]+( source)?: /\1: /' "$work/tags" | while read -r level tag rest; do
    case $level$tag in
        N:*) continue ;;
        I:out-of-date-standards-version)
            [ "$(sed -n 's/^Standards-Version: //p' "$QP_SOURCE/debian/control")" = 4.6.2 ] && continue ;;
        I:unused-override)
            # (the pointer is the overridden tag, then its own pointer, if any)
            lintian-explain-tags "${rest%% *}" >/dev/null 2>&1 || continue ;;
    esac
    echo "$level $tag $rest" >>"$work/found"
done
[ ! -s "$work/found" ] || fail "lintian --pedantic --display-info: $(cat "$work/found")"
sed 's/^/  /' "$work/tags"

finish
