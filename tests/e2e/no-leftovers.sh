#!/bin/sh
# The machine as the end-to-end scenarios found it.
#   no-leftovers.sh before SCRATCH   runs before all of them: records the state of the host
#   no-leftovers.sh after SCRATCH    runs after all of them: no manager, daemon or lifetime
#       guard of theirs may still run and no cgroup of theirs may remain (every one they were
#       given is recorded in STATE/booted; a cgroup with a process left in it cannot have been
#       removed, so this also finds a daemon left in a scenario's namespace); and the host's
#       /dev, mount table, cgroups and processes are as they were before, with no new entry
#       by a name of the suite's in its temporary, runtime, unit and log directories (such as
#       e2e.checkout-places' copy of the tree; suite.sh, suite_files). Only what the scenarios
#       made counts: other work on the machine (a container started meanwhile, another job's
#       temporary files, a package's units) is not theirs.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 before|after SCRATCH" >&2; exit 2; }
scratch=$2
. "$(dirname "$0")/../support/suite.sh"
# Bounded below its time limit, so that running out of time is said, not a bare timeout.
none() { :; }
bounded none "$0" "$@"
case $1 in
    before)
        host_state "$scratch/host.before" "$scratch"
        echo "PASS: the host's state recorded in $scratch/host.before"
        ;;
    after)
        as_found "$scratch" || exit 1
        echo "PASS: no manager, daemon or cgroup left behind; the host's /dev, mounts, cgroups and processes as before, and nothing of the suite's in its temporary, runtime, unit and log directories"
        ;;
    *) echo "usage: $0 before|after SCRATCH" >&2; exit 2 ;;
esac
