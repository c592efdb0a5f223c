#!/bin/sh
# A host with thousands of unit files, under the real manager and the shipped unit: with
# 3,000 service unit files one listing takes seconds, and a resolution (fifteen of them and a
# listing of the loaded units) can outlast the unit's start timeout. The daemon asks the
# manager for the time its calls may take while it builds its list, so `systemctl start
# quorvane` and `systemctl reload quorvane` succeed; and with 1,000 unit files left and a
# start timeout of 2 s, far below what a resolution takes, a reload succeeds all the same.
# Prints the time of one listing, the start and each reload.
. "$(dirname "$0")/common.sh"
[ $# -ge 3 ] || fail "usage: $0 QUORVANE SCRATCH UNITFILE"
cp "$3" "$units/quorvane.service"
count=3000

# Units as packages ship them, with an [Install] section; one of them a catalogue entry.
i=1
while [ "$i" -le "$count" ]; do
    printf '[Unit]\nDescription=generated unit %s\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n' \
        "$i" >"$units/generated-$i.service"
    i=$((i + 1))
done
sleeping_unit nginx
with_journal
boot

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }
now() { date +%s%N; }
begun=$(now)
listed=$(QTEST_LIMIT=300 inside systemctl list-unit-files --type=service --no-legend --no-pager | wc -l)
note "one listing of $listed unit files: $(seconds "$begun" "$(now)") s"
[ "$listed" -ge "$count" ] || fail "the listing shows $listed unit files"

reloads=0
# expect_running WHAT: the daemon answered WHAT, is active and was never restarted, watching nginx.
expect_running() {
    expect_state quorvane active
    [ "$(property quorvane NRestarts)" = 0 ] || fail "after $1 NRestarts is $(property quorvane NRestarts)"
    [ "$(main_pid)" = "$first" ] || fail "after $1 the daemon was replaced ($first -> $(main_pid))"
    case $(status_text) in
        "watching 1 service: nginx" | "watching 1 service: nginx; last check "*) ;;
        *) fail "after $1 StatusText is '$(status_text)'" ;;
    esac
}
reload() {
    begun=$(now)
    QTEST_LIMIT=900 inside systemctl reload quorvane || fail "systemctl reload quorvane failed $1"
    reloads=$((reloads + 1))
    reloaded() { [ "$(inside grep -c 'catalogue reloaded; watching 1 services$' /var/log/quorvane.log)" = "$reloads" ]; }
    # (A resolution of thousands of unit files: fifteen listings of seconds each.)
    waitfor 600 reloaded || fail "no reload line $1"
    reload_ends
    note "systemctl reload quorvane $1: $(seconds "$begun" "$(now)") s"
    expect_running "the reload $1"
}

begun=$(now)
QTEST_LIMIT=900 inside systemctl start quorvane || fail "systemctl start quorvane failed"
note "systemctl start quorvane: $(seconds "$begun" "$(now)") s"
first=$(main_pid)
expect_running "the start"
reload "under the shipped unit"

# (The isolated manager's only unit directory.)
QTEST_LIMIT=600 inside sh -c 'cd /run/qtest/units && seq 1001 3000 | sed "s/.*/generated-&.service/" | xargs rm &&
    mkdir -p quorvane.service.d &&
    printf "[Service]\nTimeoutStartSec=2s\n" >quorvane.service.d/timeout.conf &&
    systemctl daemon-reload'
[ "$(property quorvane TimeoutStartUSec)" = 2s ] || fail "TimeoutStartUSec is $(property quorvane TimeoutStartUSec)"
begun=$(now)
listed=$(QTEST_LIMIT=300 inside systemctl list-unit-files --type=service --no-legend --no-pager | wc -l)
note "one listing of $listed unit files: $(seconds "$begun" "$(now)") s"
reload "with 1,000 unit files and a start timeout of 2 s"
inside journalctl --no-pager -u quorvane -o cat >"$work/journal"
! grep -i 'timed out\|timeout' "$work/journal" >&2 || fail "the manager timed the daemon out"
echo "PASS"
