# listens_for_hup PID: whether process PID listens for SIGHUP, as the kernel shows it. The
# daemon blocks SIGHUP and then reads it from a signalfd; a blocked SIGHUP alone proves
# nothing (spawning a child blocks every signal for a moment). The signalfd's own mask must
# hold SIGHUP (bit 0): the daemon opens one for SIGTERM first. Sourced by the shell suites.
listens_for_hup() {
    for fd in "/proc/$1/fd"/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = 'anon_inode:[signalfd]' ] || continue
        mask=$(sed -n 's/^sigmask:[[:space:]]*//p' "/proc/$1/fdinfo/${fd##*/}" 2>/dev/null)
        [ -n "$mask" ] && [ $((0x$mask & 1)) = 1 ] && return 0
    done
    return 1
}
