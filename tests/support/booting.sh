# Shared by tests/e2e/isolated-manager and tests/release/boot-root, which boot a systemd
# manager as PID 1 of fresh PID, mount, cgroup, UTS, IPC and network namespaces. Sourced after
# the script has set `tool` (its name in messages). What is shared:
#   - the launch: a cgroup of its own, entered before anything else starts, so that `stop`
#     finds everything through it; a pty as the console, whose output script(1) copies to
#     STATE/console; a lifetime bound (QTEST_LIFETIME seconds, default 900) on the namespaces;
#   - inside: every mount of the host read-only, a tmpfs /dev with fresh device nodes, a
#     devpts of its own and the pty as /dev/console: never a node or a link on the host's /dev;
#   - the end: every process of the cgroup killed (cgroup.kill), then the cgroups removed.

cgroup_root=/sys/fs/cgroup

# mount(8) notes what it mounts in /run/mount/utab, and makes /run/mount for it: in a mount
# namespace of our own that still has the host's /run, that would be a directory left on the
# host. A path that cannot exist keeps it from noting anything; the booted systems, with a
# /run of their own, do not get it.
export LIBMOUNT_UTAB=/proc/no-utab/utab

fail() {
    echo "$tool: $*" >&2
    exit 1
}

# The cgroup2 hierarchy: the unified one of a hybrid host, or the host's only one.
unified_root() {
    if [ -d "$cgroup_root/unified" ]; then echo "$cgroup_root/unified"; else echo "$cgroup_root"; fi
}

# What booting needs of this machine whatever is booted; prints the reason when it is missing.
usable_here() {
    [ "$(id -u)" = 0 ] || { echo "not root"; return 1; }
    for command in unshare nsenter timeout mount mknod setsid script "$@"; do
        command -v "$command" >/dev/null 2>&1 || { echo "no $command on PATH"; return 1; }
    done
    [ -d "$cgroup_root/unified" ] || [ -f "$cgroup_root/cgroup.procs" ] ||
        { echo "no cgroup2 hierarchy under $cgroup_root"; return 1; }
    probe=$(unified_root)/qtest-probe-$$
    mkdir "$probe" 2>/dev/null || { echo "cannot make a cgroup in $(unified_root)"; return 1; }
    rmdir "$probe"
    # A tmpfs /dev with a node of its own and a devpts instance, in the namespaces booting makes.
    timeout 10 unshare --pid --fork --mount --cgroup --uts --ipc --net sh -c '
        mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir /run/dev /run/dev/pts &&
        mknod /run/dev/null c 1 3 && mount -t devpts -o newinstance devpts /run/dev/pts' \
        >/dev/null 2>&1 ||
        { echo "cannot make PID, mount and cgroup namespaces with a /dev of their own (unshare refused)"; return 1; }
}

# launch STATE COMMAND...: COMMAND as the first process of fresh namespaces (for a manager,
# unshare's child becomes PID 1), in a new cgroup recorded in STATE/cgroup before it is made.
# Its console is a pty, copied to STATE/console; the namespaces end after QTEST_LIFETIME s.
launch() {
    state=$1
    shift
    name=$(cgroup_name "$state")-$$-$(date +%s%N)
    echo "$name" >"$state/cgroup"
    # Every cgroup this state directory was given, kept after stop for the leftover checks.
    echo "$name" >>"$state/booted"
    own=$(unified_root)/$name
    mkdir "$own"
    # script(1) runs its command on a new pty (its session's terminal: what the command writes
    # to standard output or error, or the manager to /dev/console, goes there) and copies all
    # of it to the console file as it comes. The lifetime bound is on unshare, whose end
    # ends the manager (--kill-child) and with it its PID namespace.
    command="exec timeout -s KILL ${QTEST_LIFETIME:-900} unshare --kill-child=KILL"
    for word in "$@"; do
        command="$command '$(printf %s "$word" | sed "s/'/'\\\\''/g")'"
    done
    setsid sh -c 'echo $$ >"$1/cgroup.procs" && exec script -q -f -e -c "$2" "$3"' \
        sh "$own" "$command" "$state/console" </dev/null >/dev/null 2>&1 &
    launcher=$!
    # Until the launcher has moved itself into the cgroup, an empty cgroup means "not yet",
    # not "ended": wait for it to get there, or to end without getting there.
    while [ -z "$(cat "$own/cgroup.procs" 2>/dev/null)" ]; do
        case $(awk '{ print $3 }' "/proc/$launcher/stat" 2>/dev/null) in
            "" | Z) break ;;
        esac
        sleep 0.05
    done
}

# The host PID of the manager booted for STATE: the process of its cgroup that is PID 1 of a
# PID namespace one below this one and runs systemd; nothing while there is none yet.
manager_of() {
    own=$(unified_root)/$(cat "$1/cgroup" 2>/dev/null) || return 1
    for pid in $(find "$own" -name cgroup.procs -exec cat {} + 2>/dev/null); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] || continue
        awk '/^NSpid:/ { found = NF == 3 && $3 == 1 } END { exit !found }' "/proc/$pid/status" \
            2>/dev/null || continue
        echo "$pid"
        return 0
    done
    return 1
}

# Whether anything launched for STATE still runs.
launched_alive() {
    own=$(unified_root)/$(cat "$1/cgroup" 2>/dev/null) || return 1
    [ -n "$(find "$own" -name cgroup.procs -exec cat {} + 2>/dev/null)" ]
}

# wait_manager STATE RUN: waits until the manager of STATE answers that it is up, through RUN
# (the script's own way in), and records and prints its host PID; on failure stops everything
# and says why, with the last lines of the console. A boot takes what the machine gives it: the
# wait ends with the answer, and its bound (120 s, each question 30 s) is a safety net.
wait_manager() {
    state=$1
    deadline=$(($(date +%s) + 120))
    manager=""
    answer=none
    while :; do
        if [ -z "$manager" ] && manager=$(manager_of "$state"); then
            echo "$manager" >"$state/pid"
        fi
        if [ -n "$manager" ]; then
            answer=$(QTEST_LIMIT=30 "$2" "$state" systemctl is-system-running 2>/dev/null) || true
            case $answer in
                running | degraded) break ;;
            esac
        fi
        if ! launched_alive "$state"; then
            gave_up "$state" "its namespaces ended (last answer: ${answer:-none})"
        elif [ "$(date +%s)" -ge "$deadline" ]; then
            gave_up "$state" "no answer in 120 s (last answer: ${answer:-none})"
        fi
        sleep 0.2
    done
    echo "$manager"
}

gave_up() {
    stop "$1"
    console_tail "$1"
    fail "the manager did not come up: $2"
}

# The last lines of the console, to standard error: why the manager did not come up.
console_tail() {
    echo "$tool: the last lines of its console ($1/console):" >&2
    tr -d '\r' <"$1/console" 2>/dev/null | tail -n 20 | sed 's/^/    /' >&2 || true
}

# In the new mount namespace: every mount there is made read-only, / and every one below it
# (a separate /home, /srv, /var or /boot of the host), but /proc, which is the namespace's
# own. Done before anything is mounted over them, while each is reachable by its path; one
# that the host has covered with another mount is out of reach anyway, and skipped.
readonly_mounts() {
    awk '{ print $5 }' /proc/self/mountinfo | sort -u | while read -r point; do
        # Blanks and backslashes in mount points are octal escapes.
        case $point in *\\*) point=$(printf '%b' "$(echo "$point" | sed 's/\\\([0-7]\)/\\0\1/g')") ;; esac
        case $point in /proc | /proc/*) continue ;; esac
        mount -o remount,bind,ro "$point" 2>/dev/null && continue
        [ "$(stat -c %m "$point" 2>/dev/null)" != "$point" ] ||
            { echo "cannot make $point read-only" >&2; exit 1; }
    done
}

# fresh_dev DIR: a tmpfs on DIR with device nodes of its own (never the host's: a manager
# changes the owner and mode of what it finds there and adds links, such as journald's
# /dev/log), a devpts instance of its own, and as /dev/console the pty that is standard
# output and error here (launch made it; its output lands in STATE/console).
fresh_dev() {
    dev=$1
    # The pty (standard error, as seen from the command substitution) opened again here by
    # its path in this mount namespace: a bind mount takes only a file of this namespace's
    # mounts, and the tmpfs hides that path next.
    exec 9<>"$(readlink /proc/self/fd/2)"
    mount -t tmpfs -o mode=755,nosuid,noexec tmpfs "$dev"
    for node in "null 1 3 666" "zero 1 5 666" "full 1 7 666" "random 1 8 666" \
        "urandom 1 9 666" "tty 5 0 666"; do
        # shellcheck disable=SC2086
        set -- $node
        mknod -m "$4" "$dev/$1" c "$2" "$3"
    done
    mkdir -m 755 "$dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$dev/pts"
    ln -s pts/ptmx "$dev/ptmx"
    mkdir -m 1777 "$dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
    ln -s /proc/self/fd "$dev/fd"
    ln -s /proc/self/fd/0 "$dev/stdin"
    ln -s /proc/self/fd/1 "$dev/stdout"
    ln -s /proc/self/fd/2 "$dev/stderr"
    : >"$dev/console"
    chmod 600 "$dev/console"
    # (Not canonicalized: the kernel follows the descriptor to the pty itself.)
    mount --no-canonicalize --bind /proc/self/fd/9 "$dev/console"
    exec 9<&-
}

# kill_cgroup DIR: every process in cgroup DIR and below it killed, then the cgroups removed;
# false when they stay busy for 10 s.
kill_cgroup() {
    tries=0
    while [ -d "$1" ]; do
        if [ -f "$1/cgroup.kill" ]; then
            echo 1 >"$1/cgroup.kill" 2>/dev/null || true
        else
            for pid in $(find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null); do
                kill -KILL "$pid" 2>/dev/null || true
            done
        fi
        find "$1" -depth -type d -exec rmdir {} + 2>/dev/null || true
        [ -d "$1" ] || break
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || return 1
        sleep 0.1
    done
}

# stop STATE: ends everything launched for STATE through its cgroup (the manager, and with
# it every process of its PID namespace; the pty copier; the lifetime bound), whether or not
# its start got as far as recording the manager, and removes the cgroup.
stop() {
    state=$1
    if [ -f "$state/cgroup" ]; then
        own=$(unified_root)/$(cat "$state/cgroup")
        kill_cgroup "$own" || echo "$tool: $own stays busy" >&2
    fi
    rm -f "$state/pid" "$state/cgroup"
}

# sweep STATE: what an earlier run with STATE left when it was killed before it could stop:
# its manager, and every cgroup it was given, with anything still in them.
sweep() {
    state=$1
    [ -d "$state" ] || return 0
    stop "$state"
    [ -f "$state/booted" ] || return 0
    while read -r name; do
        kill_cgroup "$(unified_root)/$name" || echo "$tool: $(unified_root)/$name stays busy" >&2
    done <"$state/booted"
}

# The start of the names of the cgroups made for STATE: qtest-, and a checksum of its path
# (so that a sweep or a leftover check of one state directory never touches another's).
cgroup_name() {
    echo "qtest-$(cd "$1" && pwd | cksum | cut -d' ' -f1)"
}
