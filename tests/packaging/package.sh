#!/bin/sh
# The Debian package: its control data and file list as dpkg-deb shows them, and a real
# install, removal and purge with dpkg into a scratch root, after which nothing of it is left.
. "$(dirname "$0")/lib.sh"
fresh_dir package
need_namespaces
arch=$(dpkg --print-architecture)
[ -f "$deb" ] || { fail "no package $deb"; finish; }

dpkg-deb --info "$deb" >"$work/info" || fail "dpkg-deb --info fails"
expect_eq Package quorvane "$(dpkg-deb --field "$deb" Package)"
expect_eq Version "$QP_VERSION" "$(dpkg-deb --field "$deb" Version)"
expect_eq Architecture "$arch" "$(dpkg-deb --field "$deb" Architecture)"
expect_eq Section admin "$(dpkg-deb --field "$deb" Section)"
depends=$(dpkg-deb --field "$deb" Depends)
# Every shared library the daemon needs is in Depends, through the package that ships it here.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/quorvane >"$work/quorvane"
needed=$(readelf -d "$work/quorvane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || fail "readelf -d finds no NEEDED library in the daemon"
for soname in $needed; do
    path=$(ldconfig -p | awk -v name="$soname" '$1 == name && /x86-64|64bit/ { print $NF; exit }')
    owner=$(dpkg -S "$(readlink -f "${path:-/nonexistent}")" 2>/dev/null | sed -n '1s/[:,].*//p')
    [ -n "$owner" ] || owner=$(dpkg -S "${path:-/nonexistent}" 2>/dev/null | sed -n '1s/[:,].*//p')
    [ -n "$owner" ] || { fail "no package here ships $soname"; continue; }
    echo "$depends" | tr ',' '\n' | grep -q "^ *$owner\( \|$\)" ||
        fail "the daemon needs $soname, but Depends '$depends' lacks $owner"
done
# procps (pkill in logrotate's postrotate); systemd is what the daemon watches with, and what runs it.
for package in procps systemd; do
    echo "$depends" | tr ',' '\n' | grep -q "^ *$package\( \|$\)" || fail "Depends '$depends' lacks $package"
done
expect_eq Recommends logrotate "$(dpkg-deb --field "$deb" Recommends)"
maintainer=$(dpkg-deb --field "$deb" Maintainer)
echo "$maintainer" | grep -Eq '^[^<>]+ <[a-z.]+@[a-z-]+(\.[a-z-]+)*\.[a-z]{2,}>$' ||
    fail "Maintainer '$maintainer' is not a name and a mail address"
echo "$maintainer" | grep -Eqv '@(localhost|example\.)' || fail "Maintainer '$maintainer' has a bogus mail host"
for member in control md5sums conffiles postinst prerm postrm triggers; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?$member( |$)" "$work/info" ||
        fail "control member $member missing from dpkg-deb --info"
done
for script in postinst prerm postrm; do
    grep -Eq "lines +\* +$script " "$work/info" || fail "$script is not executable"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
expect_eq conffiles /etc/logrotate.d/quorvane "$(cat "$work/conffiles")"

# The files, with their modes and owners; directories aside. The manual page and the
# changelog are compressed; the copyright file names the licence.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/contents"
cat >"$work/expected" <<'LIST'
-rw-r--r-- root/root ./etc/logrotate.d/quorvane
-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane.service
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/quorvane.conf
-rw-r--r-- root/root ./usr/share/doc/quorvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quorvane/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/quorvane
-rw-r--r-- root/root ./usr/share/man/man8/quorvane.8.gz
-rwxr-xr-x root/root ./usr/sbin/quorvane
LIST
diff "$work/expected" "$work/contents" >"$work/contents.diff" ||
    fail "dpkg-deb --contents differs from the expected files: $(cat "$work/contents.diff")"
extracted="$work/extracted"
dpkg-deb -x "$deb" "$extracted"
cmp -s "$QP_SOURCE/packaging/quorvane.service" "$extracted/usr/lib/systemd/system/quorvane.service" ||
    fail "the packaged unit differs from packaging/quorvane.service"
cmp -s "$QP_SOURCE/debian/quorvane.lintian-overrides" "$extracted/usr/share/lintian/overrides/quorvane" ||
    fail "the packaged lintian overrides differ from debian/quorvane.lintian-overrides"
zcat "$extracted/usr/share/man/man8/quorvane.8.gz" | cmp -s "$QP_SOURCE/packaging/quorvane.8" - ||
    fail "the packaged manual page differs from packaging/quorvane.8"
# The copyright file is debian/copyright, in the machine-readable format, and names the licence
# by its name there, Expat, with the text of LICENSE.
cmp -s "$QP_SOURCE/debian/copyright" "$extracted/usr/share/doc/quorvane/copyright" ||
    fail "the packaged copyright file differs from debian/copyright"
copyright=$QP_SOURCE/debian/copyright
expect_eq "the copyright file's format" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -1 "$copyright")"
expect_eq "the licences the copyright file names" "License: Expat" "$(grep '^License:' "$copyright" | sort -u)"
awk '/^License: Expat$/ { keep = 1; next } keep' "$copyright" | sed 's/^ //; s/^\.$//' | sed '/./,$!d' >"$work/expat"
sed '1,/^Copyright /d' "$QP_SOURCE/LICENSE" | sed '/./,$!d' >"$work/license"
diff -u "$work/license" "$work/expat" >"$work/license.diff" ||
    fail "the copyright file's Expat text is not LICENSE's: $(cat "$work/license.diff")"
expect_eq "the copyright file's holder" "Copyright: $(sed -n 's/^Copyright (c) //p' "$QP_SOURCE/LICENSE")" \
    "$(grep '^Copyright:' "$copyright")"

# dpkg into a scratch root; the maintainer scripts run outside it with DPKG_ROOT set. They
# run in a private mount namespace whose /run says that a service manager runs (as on a host
# run by systemd), with a scripted systemctl first on PATH that records any call: there must
# be none, as that manager is not the root's.
root="$work/root"
make_accounts "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
# The directories systemd itself ships, where deb-systemd-helper keeps links and state.
mkdir -p "$root/etc/systemd/system" "$root/var/lib/systemd"
: >"$root/var/lib/dpkg/status"
echo "2025-01-31T23:59:07Z another program's line" >"$root/var/log/other.log"
# Names near the daemon's own that are not its log files, a directory and a link with the
# names of rotations, and an administrator's copy: a purge leaves them all.
: >"$root/var/log/quorvane.logs"
: >"$root/var/log/quorvane.log~"
echo "kept by hand" >"$root/var/log/quorvane.log-backup"
# An administrator's copies whose names start as a dated rotation's or a numbered one's, and
# a compressed name of the log itself, which no rotation makes.
for name in quorvane.log-2025-audit-copy quorvane.log-1.keep-for-lawyers quorvane.log-2025012 \
    quorvane.log-202501240 quorvane.log.1.old quorvane.log.gz quorvane.log.2.lz4 quorvane.log..gz; do
    echo "kept by hand" >"$root/var/log/$name"
done
mkdir "$root/var/log/quorvane.log-old"
echo "2025-01-31T23:59:07Z an old line" >"$root/var/log/quorvane.log-old/quorvane.log"
mkdir "$root/var/log/quorvane.log.5"
ln -s other.log "$root/var/log/quorvane.log.9"
(cd "$root" && find . ! -path './var/lib/dpkg*' | sort) >"$work/before"
standin="$work/standin"
mkdir -p "$standin/bin"
cp "$QP_STANDIN" "$standin/bin/systemctl"
run_dpkg() {
    PATH="$standin/bin:$PATH" QSTANDIN_DIR="$standin" unshare --mount sh -c '
        mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh \
        dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends \
        "$@" >>"$work/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.out")"
}

run_dpkg --install "$deb"
expect_eq "dpkg status" "install ok installed" \
    "$(dpkg-query --root="$root" -W -f='${Status}' quorvane 2>/dev/null)"
for file in usr/sbin/quorvane usr/lib/systemd/system/quorvane.service \
    usr/lib/tmpfiles.d/quorvane.conf usr/share/man/man8/quorvane.8.gz etc/logrotate.d/quorvane; do
    [ -f "$root/$file" ] || fail "/$file is not installed"
done
expect_file "$root/var/log/quorvane.log" 640 0 4
expect_eq "size of the new log" 0 "$(stat -c %s "$root/var/log/quorvane.log" 2>/dev/null)"
link="$root/etc/systemd/system/multi-user.target.wants/quorvane.service"
expect_eq "the unit enabled in the root" /usr/lib/systemd/system/quorvane.service \
    "$(readlink "$link" 2>/dev/null)"
expect_eq "installed quorvane -v" "quorvane v$QP_VERSION" "$("$root/usr/sbin/quorvane" -v 2>&1)"
dpkg --root="$root" --verify quorvane >"$work/verify.out" 2>&1 || true
[ ! -s "$work/verify.out" ] || fail "dpkg --verify: $(cat "$work/verify.out")"
[ -s "$work/dpkg.log" ] || fail "dpkg wrote no log to $work/dpkg.log"

# Installing again over itself (an upgrade to the same version) keeps the log's lines.
echo "2025-01-31T23:59:07Z nginx still down after restart" >"$root/var/log/quorvane.log"
run_dpkg --install "$deb"
expect_eq "log after reinstalling" "2025-01-31T23:59:07Z nginx still down after restart" \
    "$(cat "$root/var/log/quorvane.log" 2>/dev/null)"

# Removal keeps the log and the configuration; purging takes them, the rotated logs and the
# enablement too, and leaves the root as it was.
run_dpkg --remove quorvane
[ ! -e "$root/usr/sbin/quorvane" ] || fail "removal left /usr/sbin/quorvane"
[ ! -e "$root/usr/lib/systemd/system/quorvane.service" ] || fail "removal left the unit"
expect_eq "log after removal" "2025-01-31T23:59:07Z nginx still down after restart" \
    "$(cat "$root/var/log/quorvane.log" 2>/dev/null)"
[ -f "$root/etc/logrotate.d/quorvane" ] || fail "removal took the logrotate configuration"

: >"$root/var/log/quorvane.log.1"
: >"$root/var/log/quorvane.log.2.gz"
# A rotation as logrotate makes it with "dateext" (offered in Debian's logrotate.conf): the
# shipped snippet for the root's log, and an older, compressed rotation beside it.
log="$root/var/log/quorvane.log"
{ echo dateext; sed "s|^/var/log/quorvane.log |$log |" "$root/etc/logrotate.d/quorvane"; } \
    >"$work/dateext.conf"
logrotate -f -s "$work/logrotate.state" "$work/dateext.conf" >"$work/logrotate.out" 2>&1 ||
    fail "logrotate with dateext: $(cat "$work/logrotate.out")"
ls "$root/var/log" | grep -q '^quorvane\.log-[0-9]\{8\}$' ||
    fail "logrotate made no dateext rotation: $(ls "$root/var/log")"
# Older rotations, compressed by each of logrotate's usual compressors.
for name in quorvane.log-20250124.gz quorvane.log.3.xz quorvane.log.4.bz2 quorvane.log.5.zst \
    quorvane.log-20250117.xz quorvane.log-20250110.bz2 quorvane.log-20250103.zst; do
    : >"$root/var/log/$name"
done
run_dpkg --purge quorvane
expect_eq "dpkg status after purge" "" "$(dpkg-query --root="$root" -W -f='${Status}' quorvane 2>/dev/null)"
(cd "$root" && find . ! -path './var/lib/dpkg*' | sort) >"$work/after"
diff "$work/before" "$work/after" >"$work/left.diff" ||
    fail "the purge left the root changed: $(cat "$work/left.diff")"
expect_eq "another program's log after purge" "2025-01-31T23:59:07Z another program's line" \
    "$(cat "$root/var/log/other.log" 2>/dev/null)"
for name in quorvane.log-backup quorvane.log-2025-audit-copy quorvane.log-1.keep-for-lawyers \
    quorvane.log-2025012 quorvane.log-202501240 quorvane.log.1.old quorvane.log.gz \
    quorvane.log.2.lz4 quorvane.log..gz; do
    expect_eq "the administrator's $name after purge" "kept by hand" \
        "$(cat "$root/var/log/$name" 2>/dev/null)"
done
expect_eq "a file in a directory named like a rotation" "2025-01-31T23:59:07Z an old line" \
    "$(cat "$root/var/log/quorvane.log-old/quorvane.log" 2>/dev/null)"
ls "$root/var/lib/dpkg/info" | grep quorvane >"$work/info-left" && fail "dpkg kept $(cat "$work/info-left")"

[ ! -s "$standin/calls" ] || fail "systemctl was run for a foreign root: $(cut -f9 "$standin/calls" | tr '\037' ' ')"

finish
