#!/bin/sh
# The time the real manager takes to list N service unit files, and the daemon's resolution at
# N, under the shipped unit in an isolated manager (tests/e2e/isolated-manager): for each N,
# the median of three listings (`systemctl list-unit-files --type=service --no-legend
# --no-pager`), `systemctl start quorvane` (the initial resolution: fifteen listings, the
# loaded units, READY=1) and `systemctl reload quorvane` (a resolution, READY=1 again). Needs
# root. Prints a table; takes about ten minutes at the default sizes on this project's machines.
#
#   bench/unit-files.sh QUORVANE UNITFILE SCRATCH [N...]    (default N: 300 1000 3000)
set -eu
[ $# -ge 3 ] || { echo "usage: $0 QUORVANE UNITFILE SCRATCH [N...]" >&2; exit 2; }
quorvane=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shipped=$2
scratch=$3
shift 3
[ $# -gt 0 ] || set -- 300 1000 3000
qm=$(cd "$(dirname "$0")/../tests/e2e" && pwd)/isolated-manager
"$qm" usable >/dev/null || { echo "cannot boot an isolated manager here: $("$qm" usable)" >&2; exit 1; }
state=$scratch/state
units=$scratch/units
trap '"$qm" stop "$state" >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM

now() { date +%s%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
inside() { QTEST_LIMIT=1800 "$qm" run "$state" "$@"; }

printf '%-10s %-14s %-12s %-12s\n' "unit files" "one listing" "start" "reload"
for count in "$@"; do
    rm -rf "$units" "$state"
    mkdir -p "$units" "$state"
    cp "$shipped" "$units/quorvane.service"
    i=1
    while [ "$i" -le "$count" ]; do
        printf '[Unit]\nDescription=generated unit %s\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n' \
            "$i" >"$units/generated-$i.service"
        i=$((i + 1))
    done
    QTEST_LIFETIME=3600 "$qm" start "$state" "$units" "$quorvane" >/dev/null
    inside sh -c ': >/var/log/quorvane.log'
    times=""
    for try in 1 2 3; do
        begun=$(now)
        inside systemctl list-unit-files --type=service --no-legend --no-pager >/dev/null
        times="$times $(seconds "$begun" "$(now)")"
    done
    listing=$(echo "$times" | tr ' ' '\n' | sed '/^$/d' | sort -n | sed -n 2p)
    begun=$(now)
    inside systemctl start quorvane
    start=$(seconds "$begun" "$(now)")
    begun=$(now)
    inside systemctl reload quorvane
    reload=$(seconds "$begun" "$(now)")
    [ "$(inside systemctl show -P NRestarts quorvane)" = 0 ] || echo "quorvane was restarted at $count" >&2
    printf '%-10s %-14s %-12s %-12s\n' "$count" "$listing s" "$start s" "$reload s"
    "$qm" stop "$state" >/dev/null
done
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
