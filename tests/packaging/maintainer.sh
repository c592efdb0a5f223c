#!/bin/sh
# The package's maintainer scripts as dpkg runs them on a live system: with a service
# manager running (/run/systemd/system present) they tell it about the unit, stop the
# daemon on removal and restart it on upgrade; without one they leave systemctl alone.
# Each run is in a private mount namespace with its own /run, /var/log and tmpfiles.d, and
# a scripted systemctl first on PATH.
. "$(dirname "$0")/lib.sh"
fresh_dir maintainer
need_namespaces
control="$work/control"
dpkg-deb -e "$deb_dir/quorvane_${QP_VERSION}_$(dpkg --print-architecture).deb" "$control"

# run_script CASE MANAGER(yes|no) SCRIPT ARGS...: leaves the systemctl calls, one per line,
# in $work/CASE/calls.txt and the log directory in $work/CASE/log.
run_script() {
    dir="$work/$1"
    manager=$2
    script="$control/$3"
    shift 3
    mkdir -p "$dir/bin" "$dir/log" "$dir/tmpfiles.d"
    cp "$QP_STANDIN" "$dir/bin/systemctl"
    cp "$usr_root/usr/lib/tmpfiles.d/quorvane.conf" "$dir/tmpfiles.d/"
    PATH="$dir/bin:$PATH" QSTANDIN_DIR="$dir" unshare --mount sh -c '
        dir=$1 manager=$2 script=$3
        shift 3
        mount -t tmpfs tmpfs /run &&
        if [ "$manager" = yes ]; then mkdir -p /run/systemd/system; fi &&
        mount --bind "$dir/log" /var/log &&
        mount --bind "$dir/tmpfiles.d" /usr/lib/tmpfiles.d &&
        exec sh "$script" "$@"' sh "$dir" "$manager" "$script" "$@" >"$dir/out" 2>&1 ||
        fail "$script $* exits with $?: $(cat "$dir/out")"
    if [ -f "$dir/calls" ]; then
        cut -f9 "$dir/calls" | tr '\037' ' ' >"$dir/calls.txt"
    else
        : >"$dir/calls.txt"
    fi
}

# case | manager | script and arguments | systemctl calls, joined by ';'
while IFS='|' read -r name manager command expected; do
    # shellcheck disable=SC2086
    run_script "$name" "$manager" $command
    expect_eq "$name: systemctl calls" "$expected" "$(paste -sd ';' "$work/$name/calls.txt")"
done <<'CASES'
install|yes|postinst configure|daemon-reload
upgrade|yes|postinst configure 0.9.0|daemon-reload;try-restart quorvane.service
install-no-manager|no|postinst configure|
remove|yes|prerm remove|stop quorvane.service
prerm-upgrade|yes|prerm upgrade 1.0.1|
remove-no-manager|no|prerm remove|
postrm-remove|yes|postrm remove|daemon-reload
postrm-upgrade|yes|postrm upgrade 1.0.1|
CASES

# Configuring creates the log through systemd-tmpfiles, on a live system as in a root.
expect_file "$work/install/log/quorvane.log" 640 0 4
expect_file "$work/install-no-manager/log/quorvane.log" 640 0 4

# Without systemd-tmpfiles the postinst makes the file itself, and leaves one that exists.
fallback="$work/fallback"
mkdir -p "$fallback/bin" "$fallback/root/var/log" "$fallback/kept/var/log"
for tool in chown chmod; do
    ln -s "$(command -v "$tool")" "$fallback/bin/$tool"
done
PATH="$fallback/bin" DPKG_ROOT="$fallback/root" /bin/sh "$control/postinst" configure \
    >"$fallback/out" 2>&1 || fail "postinst without systemd-tmpfiles: $(cat "$fallback/out")"
expect_file "$fallback/root/var/log/quorvane.log" 640 0 4
echo "2025-01-31T23:59:07Z nginx still down after restart" >"$fallback/kept/var/log/quorvane.log"
chmod 0600 "$fallback/kept/var/log/quorvane.log"
PATH="$fallback/bin" DPKG_ROOT="$fallback/kept" /bin/sh "$control/postinst" configure \
    >"$fallback/out" 2>&1 || fail "postinst over an existing log: $(cat "$fallback/out")"
expect_file "$fallback/kept/var/log/quorvane.log" 600 0 0
expect_eq "kept log" "2025-01-31T23:59:07Z nginx still down after restart" \
    "$(cat "$fallback/kept/var/log/quorvane.log")"

finish
