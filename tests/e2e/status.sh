#!/bin/sh
# The status names every watched unit, under the real manager and the shipped unit: a list
# whose status message is exactly as long as the manager takes (4096 bytes) is shown whole,
# as StatusText; one unit more, after a reload, and it is shortened to fit, says how many it
# leaves out, and is still taken (the manager drops a longer message whole, with a warning).
. "$(dirname "$0")/common.sh"
[ $# -ge 3 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE"
cp "$3" "$units/quorvane.service"

# 100 units that "php*-fpm" matches, the names padded so that "READY=1\nSTATUS=watching 100
# services:" and " NAME" for each make 4096 bytes: 37 + 100 spaces + 99 names of 39
# characters + one of 98.
padded() { printf 'php%s.%0*d-fpm' "$1" "$(($2 - 8 - ${#1}))" 0; }
for i in $(seq 10 99) $(seq 100 108); do
    printf '[Service]\nExecStart=/bin/sleep infinity\n' >"$units/$(padded "$i" 39).service"
done
printf '[Service]\nExecStart=/bin/sleep infinity\n' >"$units/$(padded 109 98).service"
with_journal
boot

note "100 units: a status of exactly 4096 bytes"
inside systemctl start quorvane || fail "systemctl start quorvane failed"
status=$(property quorvane StatusText)
expected="watching 100 services:"
for name in $(inside systemctl list-unit-files --type=service --no-legend --no-pager 'php*-fpm.service' |
    awk '{ sub(/\.service$/, "", $1); print $1 }'); do
    expected="$expected $name"
done
[ "$status" = "$expected" ] || fail "StatusText is '$status', expected '$expected'"
[ $((15 + ${#status})) = 4096 ] || fail "the status message is $((15 + ${#status})) bytes, not 4096"

note "one unit more, and a reload: shortened, and still taken"
inside sh -c 'printf "[Service]\nExecStart=/bin/sleep infinity\n" >/run/qtest/units/php1-fpm.service'
inside systemctl daemon-reload
inside systemctl reload quorvane || fail "systemctl reload quorvane failed"
shortened() { property quorvane StatusText | grep -q '^watching 101 services: php1-fpm .* and [0-9]* more$'; }
waitfor "$patience" shortened || fail "after the reload StatusText is '$(property quorvane StatusText)'"
status=$(property quorvane StatusText)
[ $((15 + ${#status})) -le 4096 ] || fail "the status message is $((15 + ${#status})) bytes"
left=${status##* and }
left=${left% more}
shown=$(echo "${status#watching 101 services: }" | sed 's/ and [0-9]* more$//' | wc -w)
[ $((shown + left)) = 101 ] || fail "$shown names shown and $left counted, not 101"
inside journalctl --no-pager -o cat >"$work/journal"
! grep -Ei 'notify message exceeded|overly long notification' "$work/journal" >&2 ||
    fail "the manager refused a notification as too long"
echo "PASS"
