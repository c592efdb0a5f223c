# Shared by the end-to-end scenarios: sourced with the scenario's arguments
#   QUORVANE  the built binary under test
#   SCRATCH   a directory under the build tree for this run's files
# Gives each scenario an isolated real systemd manager (see isolated-manager), unit files
# written by the scenario, the daemon run inside, and checks that report and end the test.
# Inside, the binary under test is /usr/sbin/quorvane ($daemon_exe), where the shipped unit
# expects it; commands run inside never see a path of the checkout or the build tree (a
# file they need goes in on standard input).
# A scenario that cannot run here exits 77 (skipped), except under CI=true, where it fails.
# The run ctest starts only sweeps what an earlier, killed run of the scenario left, runs the
# scenario itself bounded below its time limit (QTEST_TIME_LIMIT) and sweeps again after it.

set -eu

e2e_dir=$(cd "$(dirname "$0")" && pwd)
qm=$e2e_dir/isolated-manager
. "$e2e_dir/../support/suite.sh"
. "$e2e_dir/../support/hangup.sh"
scenario=$(basename "$0" .sh)
[ $# -ge 2 ] || { echo "usage: $0 QUORVANE SCRATCH" >&2; exit 2; }
quorvane=$1
[ -x "$quorvane" ] || { echo "FAIL: no binary at $quorvane" >&2; exit 1; }
daemon_exe=/usr/sbin/quorvane
work=$2/$scenario
units=$work/units
state=$work/state
daemon_guard=""

# The host's own log file, which nothing here may touch.
host_log() { stat -c '%i %s %Y' /var/log/quorvane.log 2>/dev/null || echo absent; }
after_scenario() {
    "$qm" sweep "$state"
    if [ "$host_log_before" != "$(host_log)" ]; then
        echo "FAIL: the host's /var/log/quorvane.log changed ($host_log_before -> $(host_log))"
        exit 1
    fi
}
if ! in_body; then
    "$qm" required || exit $?
    "$qm" sweep "$state"
    host_log_before=$(host_log)
    bounded after_scenario "$0" "$@"
fi

rm -rf "$work"
mkdir -p "$units" "$state"

cleanup() {
    status=$?
    trap - EXIT INT TERM
    "$qm" stop "$state" || true
    if [ -n "$daemon_guard" ]; then
        wait "$daemon_guard" 2>/dev/null || true
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL: $*"
    for file in "$work"/daemon.out "$work"/daemon.err; do
        [ -s "$file" ] && { echo "--- $file"; cat "$file"; }
    done
    if [ -f "$state/pid" ]; then
        echo "--- /var/log/quorvane.log inside"
        inside cat /var/log/quorvane.log 2>&1 || true
    fi
    exit 1
}

# unit NAME: the unit file NAME.service (or NAME for another type) from standard input.
unit() {
    case $1 in
        *.service | *.target | *.socket | *.timer) cat >"$units/$1" ;;
        *) cat >"$units/$1.service" ;;
    esac
}

# sleeping_unit NAME: a healthy service NAME that runs until it is stopped or killed.
sleeping_unit() { printf '[Service]\nExecStart=/bin/sleep infinity\n' | unit "$1"; }

# A real journald in the manager, started with it: the host's own units, wanted by the
# manager's first target. Call before boot.
with_journal() {
    for name in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket; do
        cp /lib/systemd/system/$name "$units/"
    done
    mkdir -p "$units/qtest.target.wants"
    for name in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket; do
        ln -s "../$name" "$units/qtest.target.wants/$name"
    done
}

# debian_postgresql CLUSTER...: PostgreSQL laid out as Debian's packages lay it out: the plain
# unit and the template in the unit directory, each cluster enabled only through a link in
# postgresql.service.wants/ (what postgresql-common's generator makes at every boot), so the
# unit-file listing never shows the clusters.
debian_postgresql() {
    cat >"$units/postgresql.service" <<'UNIT'
[Unit]
Description=PostgreSQL RDBMS
[Service]
Type=oneshot
ExecStart=/bin/true
RemainAfterExit=yes
UNIT
    cat >"$units/postgresql@.service" <<'UNIT'
[Unit]
Description=PostgreSQL Cluster %i
PartOf=postgresql.service
ReloadPropagatedFrom=postgresql.service
Before=postgresql.service
[Service]
ExecStart=/bin/sleep infinity
UNIT
    mkdir -p "$units/postgresql.service.wants"
    for cluster in "$@"; do
        ln -s ../postgresql@.service "$units/postgresql.service.wants/postgresql@$cluster.service"
    done
}

# Runs a command inside the manager's namespaces (a safety net of 120 s, or QTEST_LIMIT s).
inside() { "$qm" run "$state" "$@"; }

boot() {
    "$qm" start "$state" "$units" "$quorvane" >/dev/null || fail "the isolated manager did not come up"
    # The log file must exist beforehand: the daemon never creates it.
    inside sh -c ': >/var/log/quorvane.log'
}

# The first child of process $1 (empty if none).
child_of() { cat "/proc/$1/task/"*/children 2>/dev/null | awk '{print $1; exit}'; }

# Starts `quorvane --daemon` inside the manager's namespaces, as an administrator would from
# a shell there; sets daemon_pid (its host PID) once it has subscribed to SIGHUP (after its
# first resolution).
start_daemon() {
    QTEST_LIMIT=$1 "$qm" run "$state" env PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        "$daemon_exe" --daemon >"$work/daemon.out" 2>"$work/daemon.err" &
    daemon_guard=$!
    daemon_pid=""
    waitfor "$patience" find_daemon || fail "the daemon did not start"
    waitfor "$patience" listens_for_hup "$daemon_pid" || fail "the daemon never started listening for SIGHUP"
}

# Sets daemon_pid once the daemon runs: timeout (the guard) -> nsenter -> quorvane.
find_daemon() {
    nsenter_pid=$(child_of "$daemon_guard")
    [ -n "$nsenter_pid" ] || return 1
    daemon_pid=$(child_of "$nsenter_pid")
    [ -n "$daemon_pid" ] && [ "$(readlink "/proc/$daemon_pid/exe")" = "$daemon_exe" ]
}

log_copy() { inside cat /var/log/quorvane.log >"$work/quorvane.log"; }

# Whether both standard output and the log file hold at least $1 event lines.
events_reach() {
    log_copy
    [ "$(wc -l <"$work/daemon.out")" -ge "$1" ] && [ "$(wc -l <"$work/quorvane.log")" -ge "$1" ]
}

# expect_events LINE...: standard output and the log file hold exactly these messages, and
# standard error exactly what expect_said gave (nothing, unless it was called).
expect_events() {
    log_copy
    if [ $# -eq 0 ]; then : >"$work/expected"; else printf '%s\n' "$@" >"$work/expected"; fi
    messages "$work/daemon.out" >"$work/stdout.messages"
    messages "$work/quorvane.log" >"$work/log.messages"
    diff -u "$work/expected" "$work/stdout.messages" >&2 || fail "unexpected event lines on standard output"
    diff -u "$work/expected" "$work/log.messages" >&2 || fail "unexpected event lines in the log file"
    [ -f "$work/said.expected" ] || : >"$work/said.expected"
    messages "$work/daemon.err" >"$work/said.messages"
    diff -u "$work/said.expected" "$work/said.messages" >&2 || fail "unexpected lines on standard error"
}

# expect_said LINE...: what the next expect_events finds on the daemon's standard error.
expect_said() { printf '%s\n' "$@" >"$work/said.expected"; }

# What systemctl wrote in file $1, as the daemon says it: one line, each line break with the
# white space around it one space (plain text only: no control characters).
one_line() { tr '\n' ' ' <"$1" | sed 's/[[:space:]][[:space:]]*/ /g; s/^ //; s/ $//'; }

daemon_running() { [ -n "$daemon_pid" ] && [ -d "/proc/$daemon_pid" ] && ! grep -q '^State:.Z' "/proc/$daemon_pid/status"; }
