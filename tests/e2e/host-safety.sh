#!/bin/sh
# What a booted manager may not do to the machine it runs on, and what `stop` must end:
# - a tmpfs mounted below / (in this test's own mount namespace, as a host has a separate
#   /srv or /home) is read-only from inside, and so is /;
# - the manager's /dev is its own: only nodes made for it (none of the host's disks), its
#   journald's /dev/log there and not on the host, and its console, with the manager's own
#   words, lands in STATE/console;
# - a start killed before it recorded the manager's PID leaves the manager running, and
#   `stop` still ends it and everything with it.
#   host-safety.sh SCRATCH
set -eu
[ $# -eq 1 ] || { echo "usage: $0 SCRATCH" >&2; exit 2; }
qm=$(cd "$(dirname "$0")" && pwd)/isolated-manager
. "$(dirname "$0")/../support/suite.sh"
work=$1/host-safety
state=$work/state
cut=$work/cut
after_run() { "$qm" sweep "$state"; "$qm" sweep "$cut"; }
if ! in_body; then
    "$qm" required || exit $?
    after_run
    bounded after_run "$0" "$@"
fi
# The body, in a mount namespace of its own, where a tmpfs on /srv stands for a file system
# of the host's mounted below /.
if [ -z "${QTEST_OWN_MOUNTS:-}" ]; then
    exec env QTEST_OWN_MOUNTS=1 unshare --mount --propagation private sh "$0" "$@"
fi

rm -rf "$work"
mkdir -p "$state" "$cut" "$work/units"
fail() { echo "FAIL: $*"; exit 1; }
cleanup() {
    status=$?
    trap - EXIT INT TERM
    "$qm" stop "$state" || true
    "$qm" stop "$cut" || true
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ -d /srv ] || fail "no /srv here to mount on"
mount -t tmpfs -o mode=755 tmpfs /srv
echo before >/srv/file
for name in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket; do
    cp "/lib/systemd/system/$name" "$work/units/"
done
mkdir -p "$work/units/qtest.target.wants"
for name in systemd-journald.socket systemd-journald-dev-log.socket; do
    ln -s "../$name" "$work/units/qtest.target.wants/$name"
done
host_dev_log=$(ls -ld /dev/log 2>&1 || true)

note "booting a manager"
"$qm" start "$state" "$work/units" >/dev/null || fail "the isolated manager did not come up"
inside() { "$qm" run "$state" "$@"; }

note "the host's mounts are read-only inside"
for target in /srv/file /qtest-probe; do
    if inside sh -c "echo x >$target" 2>"$work/write.err"; then
        fail "writing $target from inside succeeded"
    fi
    grep -q 'Read-only file system' "$work/write.err" ||
        fail "writing $target from inside failed for another reason: $(cat "$work/write.err")"
done
[ "$(cat /srv/file)" = before ] || fail "/srv/file changed"
[ ! -e /qtest-probe ] || fail "/qtest-probe was made"

note "the manager's /dev is its own"
# (stat, not find's types: /dev/console is a pty mounted over a file there.)
inside sh -c 'cd /dev && stat -c "%n %F" * | grep special | sort' >"$work/nodes"
for node in console full null random tty urandom zero; do
    echo "$node character special file"
done >"$work/expected"
diff -u "$work/expected" "$work/nodes" || fail "the manager's /dev holds other nodes"
socket_there() { inside test -S /run/systemd/journal/dev-log; }
waitfor "$patience" socket_there || fail "journald's socket did not come up"
[ "$(inside readlink /dev/log)" = /run/systemd/journal/dev-log ] ||
    fail "/dev/log inside is '$(inside readlink /dev/log 2>&1)'"
[ "$(ls -ld /dev/log 2>&1 || true)" = "$host_dev_log" ] || fail "the host's /dev/log changed: $(ls -ld /dev/log 2>&1)"
grep -q 'systemd .* running in system mode' "$state/console" ||
    fail "the manager's own words are not in its console: $(tr -d '\r' <"$state/console" | tail -5)"

note "a start killed before it recorded the manager, then stop"
"$qm" start "$cut" "$work/units" >/dev/null 2>&1 &
starter=$!
launched() { [ -n "$(find /sys/fs/cgroup -path "*/$(cat "$cut/cgroup" 2>/dev/null)/*" -name cgroup.procs -exec cat {} + 2>/dev/null)" ]; }
waitfor "$patience" launched || fail "the start launched nothing"
kill -KILL "$starter"
rm -f "$cut/pid"
# The manager comes up by itself, with nobody waiting for it.
group=$(find /sys/fs/cgroup -type d -name "$(cat "$cut/cgroup")" | head -1)
booted_alone() {
    for pid in $(find "$group" -name cgroup.procs -exec cat {} +); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && return 0
    done
    return 1
}
waitfor "$patience" booted_alone || fail "no manager runs after the cut start"
# Each process as "PID START" (as process_list has them), so that a PID used again meanwhile
# is not taken for one of these.
process_list | awk -v pids=" $(find "$group" -name cgroup.procs -exec cat {} + | tr '\n' ' ') " \
    'index(pids, " " $1 " ")' >"$work/procs"
"$qm" stop "$cut"
[ ! -d "$group" ] || fail "stop left the cgroup $group"
# One still ending when stop returns has 10 s to be gone, as host_changes gives them.
outlived() { process_list | comm -12 - "$work/procs" | while read -r pid start; do
    running "$pid" && echo "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null))"; done; }
none_outlived() { [ -z "$(outlived)" ]; }
waitfor 10 none_outlived || fail "$(outlived) outlived stop"
echo "PASS"
