#!/bin/sh
# The Debian package: its control data and file list as dpkg-deb shows them, and a real
# install, removal and purge with dpkg into a scratch root.
. "$(dirname "$0")/lib.sh"
fresh_dir package
arch=$(dpkg --print-architecture)
deb="$deb_dir/quorvane_${QP_VERSION}_$arch.deb"
[ -f "$deb" ] || { fail "no package $deb"; finish; }

dpkg-deb --info "$deb" >"$work/info" || fail "dpkg-deb --info fails"
expect_eq Package quorvane "$(dpkg-deb --field "$deb" Package)"
expect_eq Version "$QP_VERSION" "$(dpkg-deb --field "$deb" Version)"
expect_eq Architecture "$arch" "$(dpkg-deb --field "$deb" Architecture)"
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libstdc++6 procps; do
    echo "$depends" | tr ',' '\n' | grep -q "^ *$lib\( \|$\)" || fail "Depends '$depends' lacks $lib"
done
echo "$(dpkg-deb --field "$deb" Recommends)" | grep -qw systemd || fail "systemd is not recommended"
for member in control md5sums conffiles postinst prerm postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?$member( |$)" "$work/info" ||
        fail "control member $member missing from dpkg-deb --info"
done
for script in postinst prerm postrm; do
    grep -Eq "lines +\* +$script " "$work/info" || fail "$script is not executable"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
expect_eq conffiles /etc/logrotate.d/quorvane "$(cat "$work/conffiles")"

# The files, with their modes and owners; directories aside.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/contents"
cat >"$work/expected" <<'LIST'
-rw-r--r-- root/root ./etc/logrotate.d/quorvane
-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane.service
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/quorvane.conf
-rw-r--r-- root/root ./usr/share/man/man8/quorvane.8
-rwxr-xr-x root/root ./usr/sbin/quorvane
LIST
diff "$work/expected" "$work/contents" >"$work/contents.diff" ||
    fail "dpkg-deb --contents differs from the expected files: $(cat "$work/contents.diff")"

# dpkg into a scratch root; the maintainer scripts run outside it with DPKG_ROOT set. A
# scripted systemctl first on PATH records any call: none may reach a manager.
root="$work/root"
make_accounts "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
standin="$work/standin"
mkdir -p "$standin/bin"
cp "$QP_STANDIN" "$standin/bin/systemctl"
run_dpkg() {
    PATH="$standin/bin:$PATH" QSTANDIN_DIR="$standin" \
        dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.out" 2>&1 ||
        fail "dpkg $*: $(cat "$work/dpkg.out")"
}

run_dpkg --install "$deb"
expect_eq "dpkg status" "install ok installed" \
    "$(dpkg-query --root="$root" -W -f='${Status}' quorvane 2>/dev/null)"
for file in usr/sbin/quorvane usr/lib/systemd/system/quorvane.service \
    usr/lib/tmpfiles.d/quorvane.conf usr/share/man/man8/quorvane.8 etc/logrotate.d/quorvane; do
    [ -f "$root/$file" ] || fail "/$file is not installed"
done
expect_file "$root/var/log/quorvane.log" 640 0 4
expect_eq "installed quorvane -v" "quorvane v$QP_VERSION" "$("$root/usr/sbin/quorvane" -v 2>&1)"
dpkg --root="$root" --verify quorvane >"$work/verify.out" 2>&1 || true
[ ! -s "$work/verify.out" ] || fail "dpkg --verify: $(cat "$work/verify.out")"

# Removal keeps the log and the configuration; purging takes them, the rotated logs and an
# enablement link too.
echo "2025-01-31T23:59:07Z nginx still down after restart" >"$root/var/log/quorvane.log"
run_dpkg --remove quorvane
[ ! -e "$root/usr/sbin/quorvane" ] || fail "removal left /usr/sbin/quorvane"
[ ! -e "$root/usr/lib/systemd/system/quorvane.service" ] || fail "removal left the unit"
expect_eq "log after removal" "2025-01-31T23:59:07Z nginx still down after restart" \
    "$(cat "$root/var/log/quorvane.log" 2>/dev/null)"
[ -f "$root/etc/logrotate.d/quorvane" ] || fail "removal took the logrotate configuration"

: >"$root/var/log/quorvane.log.1"
: >"$root/var/log/quorvane.log.2.gz"
: >"$root/var/log/other.log"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s /usr/lib/systemd/system/quorvane.service "$root/etc/systemd/system/multi-user.target.wants/"
run_dpkg --purge quorvane
for file in var/log/quorvane.log var/log/quorvane.log.1 var/log/quorvane.log.2.gz \
    etc/logrotate.d/quorvane etc/systemd/system/multi-user.target.wants/quorvane.service; do
    [ ! -e "$root/$file" ] && [ ! -L "$root/$file" ] || fail "purge left /$file"
done
[ -e "$root/var/log/other.log" ] || fail "purge took another package's log"
expect_eq "dpkg status after purge" "" "$(dpkg-query --root="$root" -W -f='${Status}' quorvane 2>/dev/null)"

[ ! -s "$standin/calls" ] || fail "systemctl was run for a foreign root: $(cut -f9 "$standin/calls" | tr '\037' ' ')"

finish
