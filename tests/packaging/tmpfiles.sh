#!/bin/sh
# systemd-tmpfiles creates the log file the daemon needs (it never creates it) under a
# scratch root, root:adm 0640, and leaves an existing one's lines alone.
. "$(dirname "$0")/lib.sh"
fresh_dir tmpfiles
root="$work/root"
mkdir -p "$root/usr/lib/tmpfiles.d"
cp "$usr_root/usr/lib/tmpfiles.d/quorvane.conf" "$root/usr/lib/tmpfiles.d/"
make_accounts "$root"

# By name, as the package's postinst and systemd-tmpfiles-setup.service at boot do; no
# /var/log yet either.
systemd-tmpfiles --create --root="$root" quorvane.conf >"$work/out" 2>&1 ||
    fail "systemd-tmpfiles --create: $(cat "$work/out")"
expect_file "$root/var/log/quorvane.log" 640 0 4
expect_eq "size of the new log" 0 "$(stat -c %s "$root/var/log/quorvane.log" 2>/dev/null)"

# Again over a log with lines in it: nothing is lost.
echo "2025-01-31T23:59:07Z nginx was down; restarted successfully" >"$root/var/log/quorvane.log"
systemd-tmpfiles --create --root="$root" >"$work/out" 2>&1 ||
    fail "systemd-tmpfiles --create over an existing log: $(cat "$work/out")"
expect_eq "log after a second run" "2025-01-31T23:59:07Z nginx was down; restarted successfully" \
    "$(cat "$root/var/log/quorvane.log")"
expect_file "$root/var/log/quorvane.log" 640 0 4

finish
