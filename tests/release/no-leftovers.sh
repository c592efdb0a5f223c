#!/bin/sh
# The machine as the release tests found it.
#   no-leftovers.sh before   runs before all of them: records the state of the host
#   no-leftovers.sh after    runs after all of them: no booted system, build or mmdebstrap of
#       theirs may still run, no cgroup or mount of theirs may remain, and the host's /dev,
#       mount table, cgroups and processes are as they were before, with no new entry by a
#       name of the suite's in its temporary, runtime, unit and log directories (suite.sh,
#       suite_files); what other work on the machine makes meanwhile is not theirs. The
#       roots stay, for the next run with the same lists.
. "$(dirname "$0")/lib.sh"
# Bounded below its time limit, so that running out of time is said, not a bare timeout.
none() { :; }
bounded none "$0" "$@"
case ${1:-} in
    before)
        mkdir -p "$QR_SCRATCH"
        host_state "$QR_SCRATCH/host.before" "$QR_SCRATCH"
        echo "PASS: the host's state recorded in $QR_SCRATCH/host.before"
        exit 0
        ;;
    after) ;;
    *) echo "usage: $0 before|after" >&2; exit 2 ;;
esac
as_found "$QR_SCRATCH" || exit 1
echo "PASS: nothing booted, mounted or running left behind, the host's /dev, mounts and processes as before, and nothing of the suite's in its temporary, runtime, unit and log directories (the roots are kept for the next run: $(du -sh "$QR_ROOTS" 2>/dev/null | cut -f1))"
