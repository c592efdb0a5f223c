#!/bin/sh
# The manual page is lint-clean under groff and mandoc, and says what the program does:
# its version, the catalogue in its order, the log path.
. "$(dirname "$0")/lib.sh"
fresh_dir manpage
page="$installed/prefix/share/man/man8/quorvane.8"

groff -man -ww -z "$page" >"$work/groff.out" 2>&1 || fail "groff exits with $?"
[ ! -s "$work/groff.out" ] || fail "groff -man -ww warns: $(cat "$work/groff.out")"
mandoc -Tlint -W warning "$page" >"$work/mandoc.out" 2>&1 || fail "mandoc -Tlint: $(cat "$work/mandoc.out")"
[ ! -s "$work/mandoc.out" ] || fail "mandoc -Tlint warns: $(cat "$work/mandoc.out")"

# Rendered on one very long line per paragraph, without hyphenation, to read it as text.
groff -man -Tutf8 -P-cbou -rLL=2000n -rHY=0 "$page" 2>/dev/null >"$work/page.txt"

head_line=$(sed -n 's/^\.TH //p' "$page")
case "$head_line" in
*"\"quorvane $QP_VERSION\""*) ;;
*) fail "the page's .TH line does not name quorvane $QP_VERSION: $head_line" ;;
esac

# The catalogue as compiled in, and as the CATALOGUE section lists it, in the same order.
compiled=$(sed -n '/kCatalogue{/,/};/p' "$QP_SOURCE/src/catalogue.hpp" | grep -o '"[^"]*"' | tr -d '"' |
    tr '\n' ' ')
listed=$(sed -n '/^CATALOGUE/,/^[A-Z]/p' "$work/page.txt" | sed -n '2p' |
    sed 's/.* are //; s/, and /, /; s/ and /, /; s/\.$//' | tr -d ',' | tr -s ' ' | sed 's/^ *//' |
    tr ' ' '\n' | tr '\n' ' ')
expect_eq "catalogue in the manual page" "$compiled" "$listed"
[ "$(echo "$compiled" | wc -w)" -eq 15 ] || fail "src/catalogue.hpp no longer holds 15 patterns"

for text in /var/log/quorvane.log SIGHUP "every 60 seconds" "waits 3 seconds" \
    "systemctl reload quorvane" "catalogue reloaded; watching 3 services" \
    "nginx was down; restarted successfully" "nginx still down after restart" \
    "nginx restart command failed: exit status 1" "cannot append to log"; do
    grep -qF -- "$text" "$work/page.txt" || fail "the manual page does not say \"$text\""
done

finish
