#!/bin/sh
# logrotate accepts the shipped snippet, and a rotation hands the daemon a fresh log file:
# the next event through the installed binary lands in the new file, not the rotated one.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/../support/hangup.sh"
fresh_dir logrotate
snippet="$usr_root/etc/logrotate.d/quorvane"

# Debug mode parses the snippet as shipped and changes nothing.
logrotate -d -s "$work/debug.state" "$snippet" >"$work/debug.out" 2>&1 ||
    fail "logrotate -d rejects the snippet: $(cat "$work/debug.out")"
if grep -qi 'error' "$work/debug.out"; then
    fail "logrotate -d reports an error: $(cat "$work/debug.out")"
fi

# The same snippet for a scratch log.
logdir="$work/log"
log="$logdir/quorvane.log"
mkdir -p "$logdir"
sed "s|^/var/log/quorvane.log |$log |" "$snippet" >"$work/quorvane.conf"
grep -q "^$log {" "$work/quorvane.conf" || fail "the snippet does not start with /var/log/quorvane.log {"
first="2025-01-31T23:59:07Z nginx was down; restarted successfully"
echo "$first" >"$log"
chown root:adm "$log"
chmod 0640 "$log"

rotate() {
    logrotate -f -s "$work/state" "$work/quorvane.conf" >"$work/rotate.out" 2>&1 ||
        fail "logrotate -f: $(cat "$work/rotate.out")"
}
rotate
expect_eq "rotated log" "$first" "$(cat "$log.1" 2>/dev/null)"
expect_file "$log" 640 0 4
expect_eq "size of the re-created log" 0 "$(stat -c %s "$log" 2>/dev/null)"

# An event from the installed daemon, whose /var/log is the scratch directory: a reload.
need_namespaces
standin="$work/standin"
mkdir -p "$standin/bin"
cp "$QP_STANDIN" "$standin/bin/systemctl"
printf 'nginx.service enabled enabled\n' >"$standin/listing"
PATH="$standin/bin:$PATH" QSTANDIN_DIR="$standin" unshare --mount sh -c \
    'mount --bind "$1" /var/log && exec "$2" --daemon' sh "$logdir" "$prefix_root/sbin/quorvane" \
    >"$work/daemon.out" 2>"$work/daemon.err" &
daemon=$!

# Once the first list is built the daemon reads SIGHUP from a signalfd.
hangup_taken() {
    [ "$(cat "/proc/$daemon/comm" 2>/dev/null)" = quorvane ] && listens_for_hup "$daemon"
}
if wait_for 20 hangup_taken; then
    kill -HUP "$daemon"
    wait_for 20 grep -q 'catalogue reloaded' "$log" || fail "no reload line in the new log"
else
    fail "the daemon did not get ready for SIGHUP"
fi
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true

reload=$(cat "$log")
case "$reload" in
[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z" catalogue reloaded; watching 1 services") ;;
*) fail "new log holds '$reload', not the one reload line" ;;
esac
expect_eq "rotated log after the event" "$first" "$(cat "$log.1")"
[ ! -s "$work/daemon.err" ] || fail "the daemon complained: $(cat "$work/daemon.err")"

# The next rotation compresses the older file (delaycompress) and keeps the newer plain.
rotate
expect_eq "second rotation, .1" "$reload" "$(cat "$log.1" 2>/dev/null)"
expect_eq "second rotation, .2.gz" "$first" "$(gzip -dc "$log.2.gz" 2>/dev/null)"
# An empty log is not rotated (notifempty), even when forced.
rotate
expect_eq "empty log left alone, .1" "$reload" "$(cat "$log.1" 2>/dev/null)"
[ ! -e "$log.3.gz" ] || fail "an empty log was rotated"

finish
