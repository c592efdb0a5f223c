# lintian_findings TAGS CONTROL: prints, one a line ("L TAG POINTER..."), the tags of lintian's
# output TAGS (--display-info, "L: PACKAGE[ source]: TAG [POINTER...]") that no supported
# release's package could avoid without breaking another's, for the package whose
# debian/control is CONTROL. Shared by the packaging test (this machine's lintian, and
# Debian 13's in release.readme) and release.forky (Debian testing's). Let be, each only as
# it stands:
# - out-of-date-standards-version, at Standards-Version 4.6.2: Debian 12's lintian knows
#   policy up to 4.6.2 and warns about a newer one (newer-standards-version).
# - package-supports-alternative-init-but-no-init.d-script (Debian 12's lintian): quorvane
#   needs systemd as the init system (Depends: systemd), and has nothing to do under another.
# - package-uses-old-debhelper-compat-version 13 (testing's): compat 14 is not in Debian 12's
#   debhelper (13.11 provides debhelper-compat 9 to 13).
# - unused-override spelling-error-in-binary (testing's lintian no longer emits that tag;
#   Debian 12's and 13's do, so the override stays).
# - redundant-priority-optional-field and redundant-rules-requires-root-no-field (testing's):
#   Debian 12's lintian warns without the one (recommended-field Priority) and says
#   silent-on-rules-requiring-root without the other, as its dpkg defaults to binary-targets.
# Any other word about these fields is a finding.
lintian_findings() {
    standards=$(sed -n 's/^Standards-Version: //p' "$2")
    sed -E 's/^([A-Z]): [^ ]+( source)?: /\1: /' "$1" | while read -r level tag rest; do
        case $level$tag in
            N:*) continue ;;
            I:out-of-date-standards-version)
                [ "$standards" = 4.6.2 ] && continue ;;
            I:package-supports-alternative-init-but-no-init.d-script)
                [ "$rest" = "[usr/lib/systemd/system/quorvane.service]" ] && continue ;;
            P:package-uses-old-debhelper-compat-version)
                [ "$rest" = 13 ] && grep -q 'debhelper-compat (= 13)' "$2" && continue ;;
            I:unused-override)
                case $rest in "spelling-error-in-binary "*) continue ;; esac ;;
            P:redundant-priority-optional-field)
                grep -q '^Priority: optional$' "$2" && continue ;;
            P:redundant-rules-requires-root-no-field)
                grep -q '^Rules-Requires-Root: no$' "$2" && continue ;;
        esac
        echo "$level $tag $rest"
    done
}
