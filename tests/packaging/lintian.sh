#!/bin/sh
# lintian at --pedantic finds nothing to report in the binary package (the one the package
# build made) nor in the source package (debian/ itself: control, copyright, rules): no tag
# at all, informational ones too, but what the package's overrides (debian/source/
# lintian-overrides, debian/quorvane.lintian-overrides) name, each with its reason. Two
# informational tags that one supported release's lintian gives and the other's does not are
# let be, as an override of a tag that a lintian does not know is an error there
# (alien-tag): Debian 13's out-of-date-standards-version (Debian 12's lintian knows policy up
# to 4.6.2 and warns about a newer Standards-Version, so 4.6.2 is the newest that both take),
# and Debian 12's package-supports-alternative-init-but-no-init.d-script (quorvane needs
# systemd as the init system, Depends: systemd, and has nothing to do under another, so it has
# no init.d script; Debian 13's lintian has no such tag). Any other word about the
# Standards-Version is a finding.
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
        I:package-supports-alternative-init-but-no-init.d-script)
            [ "$rest" = "[usr/lib/systemd/system/quorvane.service]" ] && continue ;;
    esac
    echo "$level $tag $rest" >>"$work/found"
done
[ ! -s "$work/found" ] || fail "lintian --pedantic --display-info: $(cat "$work/found")"
sed 's/^/  /' "$work/tags"

finish
