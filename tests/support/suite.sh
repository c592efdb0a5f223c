# Shared by the end-to-end suite (tests/e2e) and the release suite (tests/release), which boot
# systemd managers as root on the machine of whoever runs them: waiting, the bound on a
# script's own run, the checks of the shipped unit under a real manager, and the checks that
# the machine is left as it was found. Sourced by a script that has `set -eu`; the unit checks
# use the script's own `inside` (a command run in the booted system) and `fail`.

# mount(8) in a namespace that still has the host's /run would make /run/mount there for its
# notes (booting.sh says more): a path that cannot exist keeps it from noting anything.
export LIBMOUNT_UTAB=/proc/no-utab/utab

started_at=$(date +%s)
note() { echo "== [$(($(date +%s) - started_at)) s] $*"; }

# waitfor SECONDS COMMAND...: polls COMMAND until it succeeds; false when time runs out. Every
# 0.2 s for the first 2 s, then every second: a long wait (for a tick) costs the machine little.
waitfor() {
    limit=$(($(date +%s) + $1))
    quick=$(($(date +%s) + 2))
    shift
    until "$@"; do
        now=$(date +%s)
        [ "$now" -lt "$limit" ] || return 1
        if [ "$now" -lt "$quick" ]; then sleep 0.2; else sleep 1; fi
    done
}

# The safety net, in seconds, of a wait for the end of work that takes what the machine gives
# it (a resolution's fifteen listings at a start or a reload, the reload a package's trigger
# starts, the status that follows): the wait ends with the event, and this bound is met only
# when the event never comes.
patience=120

# Whether process $1 runs (exists and is not a zombie).
running() { [ -d "/proc/$1" ] && ! grep -q '^State:.Z' "/proc/$1/status" 2>/dev/null; }

# Whether this is the body of this script's bounded run (a script it runs is not its body).
in_body() { [ "${QTEST_BODY:-}" = "$0" ]; }

# bounded AFTER SCRIPT ARGS...: in the run ctest started, runs SCRIPT again with ARGS as the
# body, limited to QTEST_TIME_LIMIT (ctest's limit for the test) less a margin (30 s, or a
# third of a limit below 90 s), then AFTER with the body's exit status (a sweep of what it may
# have left), and exits with that status; in the body itself (which finds its bound in
# QTEST_BOUND) returns at once. ctest ends a test at its limit with SIGKILL, which no trap of
# the body could answer: this way the body is ended first (TERM, on which its own clean-up
# runs, then KILL 10 s later) and the sweep runs while there is time. Even when ctest kills
# this run early, the body stays bounded.
bounded() {
    in_body && return 0
    after=$1
    shift
    limit=${QTEST_TIME_LIMIT:-930}
    if [ "$limit" -ge 90 ]; then bound=$((limit - 30)); else bound=$((limit * 2 / 3)); fi
    status=0
    started=$(date +%s)
    QTEST_BODY=$1 QTEST_BOUND=$bound timeout -k 10 "$bound" sh "$@" || status=$?
    # (A body that ends on its own with such a status, from a step of its own that was
    # killed, is not said to have run out of time.)
    case $status in
        124 | 137)
            [ $(($(date +%s) - started)) -lt "$bound" ] ||
                echo "FAIL: ended after $bound s, before its time limit of $limit s"
            ;;
    esac
    "$after" "$status"
    exit "$status"
}

# The processes of this machine, one "PID START" a line (START: the start time in clock ticks
# since boot, so that a PID used again is a new process).
process_list() {
    awk '{ pid = $1; sub(/^.*\) /, ""); print pid, $20 }' /proc/[0-9]*/stat 2>/dev/null | sort
}

# suite_key SCRATCH: a checksum of the path of SCRATCH, a suite's scratch directory, in the
# names of what that suite makes outside it (e2e.checkout-places' copies of the tree), so that
# the checks of one suite never take another's for their own (two clones' suites at once).
suite_key() { (cd "$1" && pwd -P) | cksum | cut -d' ' -f1; }

# suite_files SCRATCH: what the code of the suite whose scratch directory is SCRATCH could
# leave in the host's temporary, runtime, unit and log directories, by the names it gives, one
# path a line. Not whatever is new there: other work on the machine makes and removes its own
# entries meanwhile (another job's temporary directories, a service's PrivateTmp directories
# or its runtime directory, the alias links of a package's unit), and the suite's tests cannot
# reach the host's /tmp and /var/tmp (tests/support/own-tmp; their tools' TMPDIR is under the
# build tree too). The names:
#   - quorvane*, .quorvane* and qtest* (the suites' markers: the write probe, the cgroups', the
#     units' and packages' names) directly in /tmp, /var/tmp, /run, /run/systemd and
#     /etc/systemd/system, and in the .wants directories of /etc/systemd/system;
#   - /run/mount, which mount(8) makes for its notes (hence LIBMOUNT_UTAB);
#   - this suite's copies of the tree, quorvane-KEY-XXXXXX in /tmp and /root (KEY: suite_key);
#     in /tmp, a copy with another KEY, or none (an older checkout-places), is another suite's;
#   - any quorvane* in /var/log.
suite_files() {
    key=$(suite_key "$1")
    {
        find /tmp /var/tmp /run /run/systemd /etc/systemd/system -mindepth 1 -maxdepth 1 \
            \( -name 'quorvane*' -o -name '.quorvane*' -o -name 'qtest*' \) -printf '%p\n'
        find /etc/systemd/system -mindepth 2 -maxdepth 2 -path '*.wants/*' \
            \( -name 'quorvane*' -o -name 'qtest*' \) -printf '%p\n'
        find /run -mindepth 1 -maxdepth 1 -name mount -printf '%p\n'
        find /root -mindepth 1 -maxdepth 1 -name "quorvane-$key-*" -printf '%p\n'
        find /var/log -mindepth 1 -maxdepth 1 -name 'quorvane*' -printf '%p\n'
    } 2>/dev/null | while read -r path; do
        case $path in
            /tmp/quorvane-"$key"-??????) ;;
            /tmp/quorvane-?????? | /tmp/quorvane-*[0-9]-??????) continue ;;
        esac
        echo "$path"
    done | sort
}

# The mount points the suites mount on, inside namespaces of their own: one of them mounted in
# the host's own namespace would be a leak. Mounts that other work on the machine makes (a
# container engine's, another job's) are elsewhere, and are not the suites' to judge.
suite_mount_points='/ /dev /dev/pts /dev/shm /run /tmp /var/tmp /var/log /var/lib /proc /proc/sys /sys/fs/cgroup /usr/sbin'

# host_state FILE SCRATCH: what a run of the suite may not change on this machine, to compare
# later: the device directory (names, types, modes, owners, link targets; not its block devices
# and their links, which come and go with other work's disks and images, nor the mounts below
# it, such as the ptys of /dev/pts) and what is mounted on the suites' mount points; in
# FILE.processes the processes that run now, and in FILE.files the suite_files of the suite
# whose scratch directory is SCRATCH.
host_state() {
    {
        find /dev -xdev \( -path /dev/disk -o -path /dev/block -o -path /dev/mapper \) -prune \
            -o ! -type b -printf 'device entry %p %y %m %u:%g %l\n' | sort
        awk -v points=" $suite_mount_points " '{
            for (i = 7; $i != "-"; i++) ;
            if (index(points, " " $5 " ")) print "mount on", $5 ":", $(i + 1), $(i + 2), $6
        }' /proc/self/mountinfo | sort
    } >"$1"
    process_list >"$1.processes"
    suite_files "$2" >"$1.files"
}

unified_cgroups() {
    if [ -d /sys/fs/cgroup/unified ]; then echo /sys/fs/cgroup/unified; else echo /sys/fs/cgroup; fi
}

# host_changes FILE SCRATCH: prints, a line each, what differs from host_state's FILE ("gone:"
# or "new:" before the entry), the suite_files that are new since, and the processes that are
# new since and name SCRATCH, the suite's scratch directory, on their command line (its tools,
# its booted systems' helpers); nothing when the machine is as it was. Processes that are
# ending (zombies, or gone within 10 s) do not count; others' processes (a container started
# meanwhile) are not the suite's. Likewise a new file that is gone within 10 s is no leftover.
# (Files that went are not counted: the host's own clean-up removes old temporary files.)
host_changes() {
    host_state "$1.now" "$2"
    diff "$1" "$1.now" | sed -n 's/^< /gone: /p; s/^> /new: /p' || true
    tries=0
    while new=$(comm -13 "$1.files" "$1.now.files") && [ -n "$new" ] && [ "$tries" -lt 10 ]; do
        tries=$((tries + 1))
        sleep 1
        suite_files "$2" >"$1.now.files"
    done
    [ -z "$new" ] || echo "$new" | sed 's/^/new file /'
    rm -f "$1.now" "$1.now.files"
    tries=0
    while new=$(new_processes "$1.processes" "$2") && [ -n "$new" ] && [ "$tries" -lt 10 ]; do
        tries=$((tries + 1))
        sleep 1
    done
    [ -z "$new" ] || echo "$new"
    rm -f "$1.now.processes"
}

new_processes() {
    process_list | comm -13 "$1" - | while read -r pid start; do
        [ "$pid" != $$ ] || continue
        running "$pid" || continue
        line=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-100) || continue
        case $line in
            *"$2/"*) echo "new process $pid ($line)" ;;
        esac
    done
}

# leftovers SCRATCH: what the scripts that booted systems under SCRATCH (each with a STATE
# directory SCRATCH/*/state) left: processes naming SCRATCH, records of a manager still
# booted, and cgroups they were given (STATE/booted) that still exist.
leftovers() {
    found=""
    # (The bracket keeps grep from finding its own command line.)
    for cmdline in $(grep -lsa "$1/[a-z]" /proc/[0-9]*/cmdline); do
        pid=${cmdline#/proc/}
        pid=${pid%/cmdline}
        [ "$pid" != $$ ] || continue
        found="$found
process $pid ($(tr '\0' ' ' 2>/dev/null <"$cmdline" | cut -c1-100))"
    done
    for record in "$1"/*/state/pid "$1"/*/state/cgroup; do
        [ ! -e "$record" ] || found="$found
the record $record of a system still booted"
    done
    for booted in "$1"/*/state/booted; do
        [ -f "$booted" ] || continue
        while read -r name; do
            [ ! -d "$(unified_cgroups)/$name" ] ||
                found="$found
the cgroup $(unified_cgroups)/$name (given to ${booted%/booted})"
        done <"$booted"
    done
    echo "$found" | sed '/^$/d'
}

# as_found SCRATCH: after a suite whose scratch directory is SCRATCH, and whose host_state was
# recorded in SCRATCH/host.before: what its scripts left (leftovers, mounts below SCRATCH) and
# how the host changed, said as failures, a line each; false when there is any.
as_found() {
    found=$(leftovers "$1")
    mounts=$(awk -v dir="$1/" 'index($5, dir) == 1 { print "a mount on " $5 }' /proc/self/mountinfo)
    [ -z "$mounts" ] || found="$found
$mounts"
    found=$(echo "$found" | sed '/^$/d')
    changed=""
    [ ! -f "$1/host.before" ] || changed=$(host_changes "$1/host.before" "$1")
    [ -n "$found$changed" ] || return 0
    [ -z "$found" ] || printf 'FAIL: left behind:\n%s\n' "$found"
    [ -z "$changed" ] || printf 'FAIL: the host changed:\n%s\n' "$changed"
    return 1
}

# The checks of the shipped unit under a real manager (the e2e suite's unit-file scenario,
# and the release suite's trixie root, where the package installed it; the watchdog's story
# also in the e2e watchdog scenario and the bookworm root): its daemon watches nginx, which
# fails on its first start and runs from the second on, and redis-server.

property() { inside systemctl show --value -p "$2" "$1"; }
main_pid() { property quorvane MainPID; }
status_text() { property quorvane StatusText; }

expect_state() {
    got=$(inside systemctl is-active "$1" || true)
    [ "$got" = "$2" ] || fail "$1 is $got, expected $2"
}

# The end of a reload for the manager: the unit, "reloading" from the daemon's RELOADING=1 to
# its READY=1 (which follows the reload line), is active again. (`systemctl reload` may return
# as soon as the signal is sent.)
reload_ends() {
    quorvane_active() { [ "$(inside systemctl is-active quorvane || true)" = active ]; }
    waitfor "$patience" quorvane_active ||
        fail "quorvane is $(inside systemctl is-active quorvane || true) after a reload, not active"
}

reload_lines() {
    inside cat /var/log/quorvane.log | grep -c 'catalogue reloaded; watching 2 services$' || true
}
reloads_reach() { [ "$(reload_lines)" -ge "$1" ]; }

# The two catalogue units, in the unit directory DIR.
nginx_and_redis() {
    cat >"$1/nginx.service" <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'if [ -e /run/nginx.started ]; then exec /bin/sleep infinity; fi; : >/run/nginx.started; exit 1'
UNIT
    printf '[Service]\nExecStart=/bin/sleep infinity\n' >"$1/redis-server.service"
}

# Started both, nginx failed.
nginx_failed() { [ "$(inside systemctl is-active nginx || true)" = failed ]; }
start_nginx_and_redis() {
    inside systemctl start redis-server
    inside systemctl start nginx 2>/dev/null || true
    waitfor 30 nginx_failed || fail "nginx did not fail on its first start"
}

# `systemctl start quorvane`, then at once `systemctl reload quorvane`: one reload line, no
# restart, the same main process, the daemon's own status; sets `first` to its PID. The
# MainPID in between costs the reload a few milliseconds, far less than a first look at the
# installed units. The file in $work/started holds the PID.
start_then_reload() {
    note "systemctl start quorvane, then at once systemctl reload quorvane"
    inside sh -c 'systemctl start quorvane && systemctl show --value -p MainPID quorvane &&
        exec systemctl reload quorvane' >"$work/started" ||
        fail "systemctl start then reload of quorvane failed"
    first=$(cat "$work/started")
    waitfor "$patience" reloads_reach 1 || fail "no reload line in the log file after systemctl reload"
    reload_ends
    sleep 1
    expect_state quorvane active
    [ "$(reload_lines)" = 1 ] || fail "$(reload_lines) reload lines, expected 1"
    [ "$(main_pid)" = "$first" ] || fail "the reload replaced the daemon ($first -> $(main_pid))"
    [ "$(property quorvane NRestarts)" = 0 ] ||
        fail "NRestarts is $(property quorvane NRestarts), expected 0"
    [ "$(inside readlink "/proc/$first/exe")" = /usr/sbin/quorvane ] ||
        fail "the unit's main process is not /usr/sbin/quorvane"
    [ "$(status_text)" = "watching 2 services: nginx redis-server" ] ||
        fail "StatusText is '$(status_text)'"
}

# The first (real, 60-second) tick restarts the failed nginx from inside the sandbox, and
# the status names the check.
first_tick_restarts_nginx() {
    note "waiting for the first tick (60 s after the start)"
    restarted() { inside grep -q ' nginx was down; restarted successfully$' /var/log/quorvane.log; }
    waitfor 100 restarted || fail "the failed nginx was not restarted at the first tick"
    expect_state nginx active
    checked() {
        status_text | grep -Eq '^watching 2 services: nginx redis-server; last check [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'
    }
    waitfor 10 checked || fail "StatusText after the pass is '$(status_text)'"
    [ "$(main_pid)" = "$first" ] || fail "the daemon was replaced during the pass"
}

# The host PID of process $1 of the booted system's PID namespace (the manager's, recorded in
# $state/pid) that is one of the manager's children, as every main process of a unit is; or
# nothing.
host_pid() {
    for child in $(cat "/proc/$(cat "$state/pid")/task/"*/children 2>/dev/null); do
        if awk -v want="$1" '/^NSpid:/ { found = $NF == want } END { exit !found }' \
            "/proc/$child/status" 2>/dev/null; then
            echo "$child"
            return 0
        fi
    done
}

# The seconds left until the next tick of the daemon whose host PID is $1: the time left on
# its timerfd, from the host's /proc.
tick_in() {
    for fd in "/proc/$1/fd/"*; do
        [ "$(readlink "$fd")" = "anon_inode:[timerfd]" ] || continue
        awk '/^it_value:/ { gsub(/[(),]/, " "); printf "%.3f\n", $2 + $3 / 1e9 }' "/proc/$1/fdinfo/${fd##*/}"
        return 0
    done
    fail "process $1 has no timerfd"
}

# The manager's watchdog and the shipped unit's WatchdogSec=: the daemon of the running unit,
# watching nginx (active), is stopped with SIGSTOP from the host at most 3 s before its next
# tick (so its last WATCHDOG=1 was at the tick before, and its watchdog time runs out two
# minutes later), and nginx is killed meanwhile. The manager ends the silent daemon (SIGABRT,
# then SIGCONT: a stopped process dies at once, long before the abort timeout's SIGKILL) and,
# as Restart=always says, starts it again: a new main process, NRestarts one more, the
# manager's own "Watchdog timeout" in the journal once more; the new daemon's first tick
# restarts nginx. Sets `first` to the new daemon's PID.
frozen_daemon_restarted() {
    [ "$(property quorvane WatchdogUSec)" = 3min ] ||
        fail "WatchdogUSec is $(property quorvane WatchdogUSec), expected 3min"
    frozen=$(main_pid)
    frozen_host=$(host_pid "$frozen")
    [ -n "$frozen_host" ] || fail "no process of the host is the daemon's main process $frozen"
    restarts=$(property quorvane NRestarts)
    nginx_lines() {
        inside cat /var/log/quorvane.log | grep -c ' nginx was down; restarted successfully$' || true
    }
    nginx_before=$(nginx_lines)
    journal_lines() { inside journalctl -u quorvane -o cat --no-pager | grep -c "$1" || true; }
    timeouts_before=$(journal_lines 'Watchdog timeout')
    aborts_before=$(journal_lines 'Main process exited, code=[a-z]*, status=6/ABRT')
    expect_state nginx active
    sleep "$(awk -v left="$(tick_in "$frozen_host")" 'BEGIN { s = left - 3; print (s > 0 ? s : 0) }')"
    last_ping=$(property quorvane WatchdogTimestampMonotonic)
    kill -STOP "$frozen_host"
    stopped_at=$(date +%s)
    note "SIGSTOP to the daemon ($frozen), and nginx killed"
    grep -q '^State:.T' "/proc/$frozen_host/status" ||
        fail "the daemon is not stopped: $(grep '^State' "/proc/$frozen_host/status")"
    inside systemctl kill -s KILL nginx
    waitfor 30 nginx_failed || fail "nginx is $(inside systemctl is-active nginx || true) after SIGKILL, not failed"

    # The safety net: the watchdog time, the abort timeout, RestartSec and a generous margin.
    replaced() {
        pid=$(main_pid)
        [ "$pid" != 0 ] && [ "$pid" != "$frozen" ] && [ "$(inside systemctl is-active quorvane)" = active ]
    }
    waitfor 330 replaced ||
        fail "the stopped daemon was not replaced: MainPID $(main_pid), $(inside systemctl is-active quorvane)"
    first=$(main_pid)
    [ "$(property quorvane NRestarts)" = $((restarts + 1)) ] ||
        fail "NRestarts is $(property quorvane NRestarts), expected $((restarts + 1))"
    ! running "$frozen_host" || fail "the stopped daemon still runs"
    # The manager's own lines: the watchdog timeout, and the end by SIGABRT (not by the SIGKILL
    # after the abort timeout), then the restart, each once more.
    journal_says() {
        inside journalctl -u quorvane -o short-monotonic --no-pager >"$work/watchdog.journal" &&
            awk -v n="$timeouts_before" '/Watchdog timeout/ { seen++ } seen > n && /Started / { found = 1 }
                END { exit !found }' "$work/watchdog.journal"
    }
    waitfor 30 journal_says ||
        fail "the journal does not say the watchdog timeout: $(tail -20 "$work/watchdog.journal")"
    timeout_at=$(sed -n 's/^\[ *\([0-9.]*\)\].*Watchdog timeout.*/\1/p' "$work/watchdog.journal" | tail -1)
    note "replaced ($first) $(($(date +%s) - stopped_at)) s after the SIGSTOP; the watchdog timeout came $(awk -v at="$timeout_at" -v us="$last_ping" 'BEGIN { printf "%.1f", at - us / 1e6 }') s after the last WATCHDOG=1 the manager heard; the manager's lines:"
    awk -v n="$timeouts_before" '/Watchdog timeout/ { seen++ } seen > n { print "    " $0 } seen > n && /Started / { exit }' \
        "$work/watchdog.journal"
    [ "$(journal_lines 'Watchdog timeout')" = $((timeouts_before + 1)) ] ||
        fail "the journal says the watchdog timeout $(journal_lines 'Watchdog timeout') times, expected $((timeouts_before + 1))"
    [ "$(journal_lines 'Main process exited, code=[a-z]*, status=6/ABRT')" = $((aborts_before + 1)) ] ||
        fail "the journal does not say that SIGABRT ended the daemon: $(tail -20 "$work/watchdog.journal")"

    note "the new daemon's first tick (60 s after its start) restarts nginx"
    restarted_again() { [ "$(nginx_lines)" -gt "$nginx_before" ]; }
    waitfor 100 restarted_again || fail "the failed nginx was not restarted at the new daemon's first tick"
    [ "$(nginx_lines)" = $((nginx_before + 1)) ] || fail "nginx was restarted $(($(nginx_lines) - nginx_before)) times"
    expect_state nginx active
    checked_again() { status_text | grep -Eq '; last check [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'; }
    waitfor 10 checked_again || fail "StatusText after the pass is '$(status_text)'"
    [ "$(main_pid)" = "$first" ] || fail "the new daemon was replaced ($first -> $(main_pid))"
    [ "$(property quorvane NRestarts)" = $((restarts + 1)) ] ||
        fail "NRestarts is $(property quorvane NRestarts), expected $((restarts + 1))"
}

# The daemon of the running unit can create files in its log directory and nowhere that
# another process sees: a file is tried, as the daemon (in its mount namespace, as root with
# no capability and no new privileges), at the top of every mount it has and in the system's
# runtime, state and configuration directories; one that it can create must be in /var/log or
# be its own (its private /tmp, /var/tmp and message queues: not there for the system).
# /var/log must take one. Prints the directories where it could create one.
writes_only_its_log() {
    pid=$(main_pid)
    [ "$pid" != 0 ] || fail "no daemon runs to try its writes"
    probe=.quorvane-write-probe-$$
    inside awk '{ print $5 }' "/proc/$pid/mountinfo" >"$work/daemon.mounts" ||
        fail "cannot read the daemon's mounts"
    printf '%s\n' /run /run/systemd /run/lock /var/lib /var/lib/systemd /etc /etc/systemd/system \
        /var/log >>"$work/daemon.mounts"
    writable=""
    # (Octal escapes in mount points, such as \040 for a blank, are left as they are: such a
    # path is tried as written, and fails.)
    for dir in $(sort -u "$work/daemon.mounts"); do
        inside nsenter -t "$pid" -m setpriv --bounding-set=-all --inh-caps=-all --no-new-privs \
            sh -c 'touch "$1" 2>/dev/null' sh "$dir/$probe" || continue
        writable="$writable $dir"
        shared=no
        ! inside test -e "$dir/$probe" || shared=yes
        inside nsenter -t "$pid" -m rm -f "$dir/$probe"
        [ "$shared" = no ] || [ "$dir" = /var/log ] ||
            fail "the daemon can create files in $dir, which the system sees"
    done
    case "$writable " in
        *" /var/log "*) ;;
        *) fail "the daemon cannot create a file in /var/log" ;;
    esac
    note "the daemon can create files in${writable}, and nowhere else"
}

# After a `logrotate -f` (run by the caller), the rotated file stays as it is and the next
# event, a reload, goes to the new, empty file.
rotation_then_reload() {
    inside test -f /var/log/quorvane.log.1 || fail "logrotate did not rotate the log file"
    [ "$(inside stat -c %s /var/log/quorvane.log)" = 0 ] || fail "the new log file is not empty"
    old_sum=$(inside sha256sum /var/log/quorvane.log.1)
    inside systemctl reload quorvane || fail "systemctl reload after the rotation failed"
    new_reload() { inside grep -q 'catalogue reloaded; watching 2 services$' /var/log/quorvane.log; }
    waitfor "$patience" new_reload || fail "the reload after the rotation did not reach the new log file"
    reload_ends
    [ "$(inside sha256sum /var/log/quorvane.log.1)" = "$old_sum" ] || fail "the rotated file changed"
}

# The messages of the event lines in file $1 (timestamps checked and removed); a line that is
# no event line fails, on standard error, as standard output is usually redirected.
messages() {
    if grep -Evq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ' "$1"; then
        fail "$1 holds a line that is not an event line: $(grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ' "$1" | head -1)" >&2
    fi
    cut -c22- "$1"
}

# The log files (the rotated one, then the new one) hold the event lines of the story above:
# the reload, the restart, the reload after the rotation; the journal holds the same, as what
# `journalctl -u quorvane -o cat` shows (the manager's lines about the unit, such as
# "Started ...", and the daemon's own output) and as the daemon's output alone, which is
# nothing but those event lines. (Messages are compared: the line on standard output and the
# one in the file take their own timestamps, which may differ by a second.)
journal_matches_log() {
    note "the journal holds the event lines of the log files"
    inside cat /var/log/quorvane.log.1 /var/log/quorvane.log >"$work/quorvane.log"
    messages "$work/quorvane.log" >"$work/log.messages"
    printf '%s\n' "catalogue reloaded; watching 2 services" "nginx was down; restarted successfully" \
        "catalogue reloaded; watching 2 services" >"$work/expected"
    diff -u "$work/expected" "$work/log.messages" >&2 || fail "unexpected event lines in the log files"
    journal_complete() {
        inside journalctl -u quorvane -o cat --no-pager >"$work/journal" 2>"$work/journal.err" &&
            [ "$(grep -c '^[0-9]\{4\}-.*Z ' "$work/journal")" -ge 3 ]
    }
    waitfor 20 journal_complete ||
        fail "the journal holds too few lines of quorvane: $(cat "$work/journal" "$work/journal.err")"
    grep '^[0-9]\{4\}-.*Z ' "$work/journal" >"$work/journal.events" || true
    messages "$work/journal.events" >"$work/journal.messages"
    diff -u "$work/log.messages" "$work/journal.messages" >&2 ||
        fail "the event lines of journalctl -u quorvane -o cat differ from those of the log files"
    inside journalctl _SYSTEMD_UNIT=quorvane.service -o cat --no-pager >"$work/daemon.journal"
    messages "$work/daemon.journal" >"$work/daemon.messages"
    diff -u "$work/log.messages" "$work/daemon.messages" >&2 ||
        fail "the daemon's output in the journal differs from the event lines of the log files"
}
