#!/bin/sh
# MariaDB as its Debian package lays it out: mariadb.service with mysql.service and
# mysqld.service beside it as links to it, which the unit-file listing shows as aliases. The
# shipped unit, under the real manager with a real journald, watches the unit once: the
# status and the reload line count it once, and at the first (real, 60-second) tick a MariaDB
# whose start keeps failing gets one restart and one event line. That failing restart (a systemctl child of the
# daemon's) leaves no word of its own with the manager: the journal has no notification
# refused from a process other than the daemon.
. "$(dirname "$0")/common.sh"
[ $# -ge 3 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE"
shipped=$3

cp "$shipped" "$units/quorvane.service"
# Fails every time it is started.
unit mariadb <<'UNIT'
[Unit]
Description=MariaDB database server
[Service]
Type=oneshot
ExecStart=/bin/false
[Install]
Alias=mysql.service mysqld.service
UNIT
ln -s mariadb.service "$units/mysql.service"
ln -s mariadb.service "$units/mysqld.service"
sleeping_unit nginx
with_journal
boot
inside systemctl start nginx || fail "cannot start nginx"
inside systemctl start mariadb 2>/dev/null || true
expect_state mariadb failed

note "the listing shows the links as aliases of the unit"
inside systemctl list-unit-files --type=service --no-legend --no-pager >"$work/listing"
grep -Eq '^mysql\.service +alias( |$)' "$work/listing" || fail "mysql.service is not listed as an alias: $(cat "$work/listing")"
grep -Eq '^mariadb\.service +' "$work/listing" || fail "mariadb.service is not listed"

status_text() { property quorvane StatusText; }
inside systemctl start quorvane || fail "systemctl start quorvane failed"
[ "$(status_text)" = "watching 2 services: nginx mariadb" ] || fail "StatusText is '$(status_text)'"
inside systemctl reload quorvane || fail "systemctl reload quorvane failed"
reloaded() { inside grep -q 'catalogue reloaded; watching' /var/log/quorvane.log; }
waitfor "$patience" reloaded || fail "no reload line after systemctl reload"

note "waiting for the first tick (60 s after the start)"
checked() { status_text | grep -q '; last check '; }
waitfor $((60 + patience)) checked || fail "no pass ended: StatusText is '$(status_text)'"
inside cat /var/log/quorvane.log >"$work/quorvane.log"
messages "$work/quorvane.log" >"$work/log.messages"
printf '%s\n' "catalogue reloaded; watching 2 services" \
    "mariadb restart command failed: exit status 1" >"$work/expected"
diff -u "$work/expected" "$work/log.messages" >&2 || fail "unexpected event lines in the log file"
expect_state quorvane active

note "no notification from a child of the daemon's reached the manager"
inside journalctl --no-pager -o cat >"$work/journal" || fail "cannot read the journal"
grep -q 'mariadb restart command failed: exit status 1$' "$work/journal" ||
    fail "the journal lacks the daemon's event line"
if grep 'Got notification message' "$work/journal" >&2; then
    fail "the manager refused notifications from a process other than the daemon"
fi
note "the alerting recipe of quorvane(8) finds the failure, and not the reload"
inside journalctl -u quorvane -o cat --no-pager \
    -g 'was down; restarted successfully|still down after restart|restart command failed' \
    >"$work/alerts" || fail "journalctl -g found nothing"
echo "mariadb restart command failed: exit status 1" >"$work/alerts.expected"
messages "$work/alerts" | diff -u - "$work/alerts.expected" >&2 || fail "journalctl -g found other lines"
inside systemctl stop quorvane
echo "PASS"
