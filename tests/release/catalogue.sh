#!/bin/sh
# catalogue.sh RELEASE: every catalogue entry with the Debian package that installs it on
# RELEASE (trixie, bookworm or forky, Debian testing), in that release's root booted with its
# own systemd, and the package under test (trixie: the one release.readme built there;
# bookworm: the one built on this machine; forky: the one release.forky.build built there)
# installed with apt. The entries' packages come from the root's own download of them
# (roots/RELEASE.downloads), and all of them run side by side, each answering on its
# port (or socket): nginx, and apache2 beside it on port 8080, php-fpm behind nginx, gunicorn
# with the unit its documentation has one write (socket-activated), uwsgi with a python app
# enabled, redis-server, memcached, mariadb-server (whose mysql and mysqld aliases make no
# second entry), the postgresql cluster, docker.io (dockerd on the vfs storage driver, without
# networking or firewall rules, which the booted root has not), clamav-daemon (first without a
# database: inactive, not failed) with a database of one signature made here (its unit's
# conditions ask only for main and daily databases of some form), fail2ban (no ssh jail:
# there is no ssh server or auth log), pure-ftpd and supervisor.
#
# Beside PostgreSQL's main cluster, one of another name, made with pg_createcluster, runs. The
# README's table of what quorvane adds to each unit is checked against each unit as systemctl
# shows it and against the kills. Every process of each unit is then killed until the manager
# gives up on it (killed again as soon as the manager starts any process of it), and the other
# cluster's too. The README's look before the install, run as written, lists what the status
# names later, each once, in check order, and as failed exactly what the kills left failed. The
# package is installed the README's way, without a start: for two ticks' time (125 s) nothing
# is restarted or logged. Started as the README says, the daemon watches each entry once, and
# at its first real tick brings back each unit the manager left failed, and logs that alone
# (the other cluster stays failed); after that, each entry answers again. What the manager does on
# its own is proved too: mariadb (RestartSec=5s) and supervisor (RestartSec=50s) are restarted
# by it, and never fail, as their restart delays fit no more starts than their start limits
# allow; pure-ftpd and uwsgi, which Debian 12 and 13 ship as init scripts only, have generated
# units that stay "active" with every process gone (RemainAfterExit=yes, no main process): no
# line at the tick, and they stay down. On testing, whose systemd (260 and later) no longer
# makes units of init scripts, they have no unit at all: not watched, never started, nothing
# answers (and testing has no pure-ftpd package today: unstable's is taken, make-root.sh);
# a unit of either's own package there fails the test, for the docs to follow. Then their
# remedies, as an administrator writes them: on 12 and 13 for pure-ftpd a drop-in that lets
# the manager follow the daemon through its PID file, on testing a native pure-ftpd.service
# running it in the foreground; for uwsgi a native uwsgi.service running the Emperor over the
# enabled apps; killed, each is failed and brought back at the next tick, and answers again.
# Meanwhile the daemon can create files in its log directory and nowhere the system sees them.
. "$(dirname "$0")/lib.sh"
need_booting
[ $# -eq 1 ] || { echo "usage: $0 trixie|bookworm|forky" >&2; exit 2; }
release=$1
fresh_work "catalogue-$release" "$0" "$@"
# What the init-script-only entries (pure-ftpd, uwsgi) are there: "stays" (a generated unit)
# or "absent" (no unit).
init_only=stays
case $release in
    forky)
        php=8.4 postgresql=18 init_only=absent
        deb=$QR_SCRATCH/debs/forky/quorvane_${QR_VERSION}_$arch.deb
        [ -f "$deb" ] || fail "no $deb (release.forky.build builds it)"
        ;;
    trixie)
        php=8.4 postgresql=17
        deb=$QR_SCRATCH/debs/quorvane_${QR_VERSION}_$arch.deb
        [ -f "$deb" ] || fail "no $deb (release.readme builds it)"
        ;;
    bookworm)
        php=8.2 postgresql=15
        need_bookworm_host
        deb=$(host_deb) || fail "no package of $QR_VERSION built here"
        ;;
    *) fail "no such release: $release" ;;
esac

# The entries, in catalogue order: the unit; what killing every process of it does ("fails":
# the manager gives up, or never restarts it; "itself": the manager restarts it, whatever
# the kills; "stays": it stays active, with no process; "absent": there is no such unit); and
# how it answers: a command inside and what its answer holds. (qtest-ask, below, speaks the protocols that have no client in
# the root.)
ask=/usr/local/bin/qtest-ask
entries=$work/entries
cat >"$entries" <<EOF
nginx|fails|200 [nginx|$ask http 127.0.0.1 80 /
apache2|fails|200 [Apache/|$ask http 127.0.0.1 8080 /
php$php-fpm|fails|] php-fpm $php.|$ask http 127.0.0.1 80 /qtest.php
gunicorn|fails|200 [gunicorn] qtest app|$ask unix-http /run/gunicorn.sock /
uwsgi|$init_only|200 [] qtest app|$ask http 127.0.0.1 8001 /
redis-server|fails|PONG|redis-cli ping
memcached|fails|VERSION |$ask memcached 127.0.0.1 11211
mariadb|itself|mariadb answers|mariadb -Ne "select 'mariadb answers'"
postgresql@$postgresql-main|fails|postgresql answers|runuser -u postgres -- psql -Atc "select 'postgresql answers'"
docker|fails|"ApiVersion"|$ask unix-http /run/docker.sock /version
clamav-daemon|fails|Qtest.Signature.UNOFFICIAL FOUND|$ask clamd /run/clamav/clamd.ctl /srv/qtest/signed
fail2ban|fails|Server replied: pong|fail2ban-client ping
pure-ftpd|$init_only|220-|$ask ftp 127.0.0.1 21
supervisor|itself|4.|supervisorctl version
EOF
units=$(cut -d'|' -f1 "$entries" | tr '\n' ' ' | sed 's/ $//')
present=$(awk -F'|' '$2 != "absent" { print $1 }' "$entries" | tr '\n' ' ' | sed 's/ $//')
absent=$(awk -F'|' '$2 == "absent" { print $1 }' "$entries" | tr '\n' ' ' | sed 's/ $//')
# shellcheck disable=SC2086
watched="watching $(echo $present | wc -w) services: $present"

note "booting the $release root"
boot "$release"
inside sh -c ". /etc/os-release && [ \"\$VERSION_CODENAME\" = $release ]" || fail "the root is not $release"
note "$(inside systemctl --version | head -1)"

# Every package downloaded for the root, each file once (the downloads of several entries
# share some), in one apt run. nginx and apache2 both take port 80 as Debian ships them, so
# they are installed as on a machine being set up: a policy-rc.d lets no service start, and
# each is configured, then started.
note "apt-get install of the entries' packages, from the root's downloads"
inside sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
QTEST_LIMIT=900 inside sh -c 'mkdir /srv/debs/all && for deb in /srv/debs/*/*.deb; do
        [ -e "/srv/debs/all/${deb##*/}" ] || ln -s "$deb" /srv/debs/all/; done &&
    cd /srv/debs/all && apt-get install -y -q ./*.deb' >"$work/apt.log" 2>&1 ||
    fail "apt-get install of the entries' packages: $(tail -30 "$work/apt.log")"
inside rm -r /srv/debs/all /usr/sbin/policy-rc.d
note "installed: $(inside dpkg-query -W -f='${Package} ${Version}, ' nginx apache2 "php$php-fpm" gunicorn \
    uwsgi uwsgi-plugin-python3 redis-server memcached mariadb-server "postgresql-$postgresql" \
    docker.io clamav-daemon fail2ban pure-ftpd supervisor | sed 's/, $//')"

note "configuring the entries"
# The probe of the protocols no client in the root speaks: prints the answer's first line
# (for HTTP, "STATUS [SERVER] BODY").
cat >"$rootfs$ask" <<'PY'
#!/usr/bin/python3
import ftplib, http.client, socket, sys

kind, args = sys.argv[1], sys.argv[2:]


def unix(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(path)
    return s


class UnixHTTP(http.client.HTTPConnection):
    def connect(self):
        self.sock = unix(self.host_path)


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read().decode(errors="replace").strip().splitlines()
    print("%d [%s] %s" % (r.status, r.getheader("Server", ""), body[0] if body else ""))


if kind == "http":
    get(http.client.HTTPConnection(args[0], int(args[1]), timeout=10), args[2])
elif kind == "unix-http":
    conn = UnixHTTP("localhost", timeout=10)
    conn.host_path = args[0]
    get(conn, args[1])
elif kind == "ftp":
    print(ftplib.FTP().connect(args[0], int(args[1]), timeout=10).splitlines()[0])
elif kind == "memcached":
    s = socket.create_connection((args[0], int(args[1])), 10)
    s.sendall(b"version\r\n")
    print(s.recv(200).decode().strip())
elif kind == "clamd":
    s = unix(args[0])
    s.sendall(b"zSCAN " + args[1].encode() + b"\0")
    print(s.recv(400).decode().strip("\0\n"))
PY
chmod 755 "$rootfs$ask"
# A WSGI app, for gunicorn and uwsgi alike; a page for php-fpm, behind nginx; a file that the
# signature made for clamd finds.
mkdir -p "$rootfs/srv/qtest"
cat >"$rootfs/srv/qtest/app.py" <<'PY'
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"qtest app\n"]
PY
printf '%s\n' '<?php echo "php-fpm ", PHP_VERSION, "\n";' >"$rootfs/var/www/html/qtest.php"
printf 'a file that the test signature finds\n' >"$rootfs/srv/qtest/signed"
chmod 644 "$rootfs/srv/qtest/signed"
# nginx serves php through the release's php-fpm; apache2 moves to port 8080.
cat >"$rootfs/etc/nginx/sites-available/qtest" <<EOF
server {
    listen 80 default_server;
    root /var/www/html;
    location ~ \.php\$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/php$php-fpm.sock;
    }
}
EOF
inside sh -c 'rm /etc/nginx/sites-enabled/default &&
    ln -s ../sites-available/qtest /etc/nginx/sites-enabled/qtest &&
    sed -i "s/^Listen 80\$/Listen 8080/" /etc/apache2/ports.conf &&
    sed -i "s/<VirtualHost \*:80>/<VirtualHost *:8080>/" /etc/apache2/sites-available/000-default.conf'
# gunicorn: Debian ships no unit; these are the ones its documentation (deploy.html) has an
# administrator write, with the app's user and directory filled in.
cat >"$rootfs/etc/systemd/system/gunicorn.service" <<'EOF'
[Unit]
Description=gunicorn daemon
Requires=gunicorn.socket
After=network.target

[Service]
Type=notify
User=www-data
Group=www-data
RuntimeDirectory=gunicorn
WorkingDirectory=/srv/qtest
ExecStart=/usr/bin/gunicorn app:application
ExecReload=/bin/kill -s HUP $MAINPID
KillMode=mixed
TimeoutStopSec=5
PrivateTmp=true

[Install]
WantedBy=multi-user.target
EOF
cat >"$rootfs/etc/systemd/system/gunicorn.socket" <<'EOF'
[Unit]
Description=gunicorn socket

[Socket]
ListenStream=/run/gunicorn.sock
SocketUser=www-data

[Install]
WantedBy=sockets.target
EOF
# uwsgi: the app enabled as Debian's README.Debian says, in a file that needs none of the
# defaults Debian's init script adds (the Emperor below reads it as it is). Testing's package
# has no apps-enabled (nor an init script): there it is as a machine upgraded from 13 keeps it.
cat >"$rootfs/etc/uwsgi/apps-available/qtest.ini" <<'EOF'
[uwsgi]
plugins = python3
http-socket = 127.0.0.1:8001
wsgi-file = /srv/qtest/app.py
uid = www-data
gid = www-data
EOF
mkdir -p "$rootfs/etc/uwsgi/apps-enabled"
ln -s ../apps-available/qtest.ini "$rootfs/etc/uwsgi/apps-enabled/qtest.ini"
printf '[sshd]\nenabled = false\n' >"$rootfs/etc/fail2ban/jail.d/qtest.local"
mkdir -p "$rootfs/etc/docker"
echo '{"storage-driver": "vfs", "iptables": false, "ip6tables": false, "ip-forward": false, "bridge": "none"}' \
    >"$rootfs/etc/docker/daemon.json"
# Without a database (freshclam has not run: no network) clamav-daemon does not start, and is
# not failed: its unit's conditions ask for main and daily databases, so the daemon would
# never restart it.
inside systemctl start clamav-daemon
[ "$(property clamav-daemon ActiveState) $(property clamav-daemon ConditionResult)" = "inactive no" ] ||
    fail "clamav-daemon without a database: $(property clamav-daemon ActiveState), condition result $(property clamav-daemon ConditionResult)"
! inside systemctl is-failed --quiet clamav-daemon || fail "clamav-daemon without a database is failed"
note "clamav-daemon without a database: inactive (its conditions unmet), not failed"
# clamd's database: one MD5 signature of the file above, and main and daily databases as
# the unit's conditions ask for them (main.inc and daily.inc: empty incremental ones).
inside sh -c 'cd /var/lib/clamav && mkdir main.inc daily.inc &&
    echo "$(md5sum </srv/qtest/signed | cut -d" " -f1):$(stat -c %s /srv/qtest/signed):Qtest.Signature" >qtest.hdb &&
    chown -R clamav:clamav .'
inside systemctl daemon-reload
inside systemctl enable --quiet gunicorn.socket

note "starting every entry"
for unit in $present gunicorn.socket; do
    case $unit in gunicorn) continue ;; esac
    QTEST_LIMIT=120 inside systemctl start "$unit" >>"$work/start.log" 2>&1 ||
        fail "systemctl start $unit: $(tail -5 "$work/start.log")"
done
# gunicorn starts with its socket's first connection: the first answer below.

# answers UNIT: the entry answers as the table says; prints the answer.
answers() {
    line=$(grep "^$1|" "$entries")
    expected=$(echo "$line" | cut -d'|' -f3)
    answer=$(QTEST_LIMIT=20 inside sh -c "$(echo "$line" | cut -d'|' -f4-)" 2>&1 | head -1) || true
    case $answer in
        *"$expected"*) echo "$answer" ;;
        *) echo "$answer"; return 1 ;;
    esac
}
# every_answer UNIT...: each answers, waited for (a service restarted a moment ago may still
# be opening its port).
every_answer() {
    for unit in "$@"; do
        answer_of() { answers "$1" >"$work/answer.$1"; }
        waitfor "$patience" answer_of "$unit" || fail "$unit does not answer: $(cat "$work/answer.$unit")"
        note "$unit answers: $(cut -c1-100 "$work/answer.$unit")"
    done
}
# shellcheck disable=SC2086
every_answer $present
# refuses UNIT: nothing answers for it.
refuses() {
    ! answers "$1" >"$work/answer.$1" || fail "$1 answers, but should not: $(cat "$work/answer.$1")"
}
# The entries without a unit: installed, nothing of their packages is a unit of that name
# (nor one the manager makes), nothing started them, nothing answers. A unit appearing is
# news: the README's catalogue table and quorvane(8) say there is none.
for unit in $absent; do
    packages=$(inside dpkg-query -S "/etc/init.d/$unit" 2>/dev/null | cut -d: -f1 || true)
    [ -z "$(inside systemctl list-unit-files --no-legend "$unit.service")" ] ||
        fail "$unit has a unit on $release now ($(inside systemctl list-unit-files --no-legend "$unit.service")): the README's catalogue table, quorvane(8) and this test follow"
    shipped=$(inside sh -c "grep -h '/systemd/system/$unit[@.-]' /var/lib/dpkg/info/*.list" | tr '\n' ' ' || true)
    note "$unit: no unit on $release (an init script of ${packages:-no package}; units of that name's packages: ${shipped:-none})"
    refuses "$unit"
done
if [ "$release" = forky ]; then
    # Testing has no pure-ftpd today; the package here is unstable's. Testing gaining one is
    # news for the docs too.
    # (What apt said of it when the root was made: the booted root keeps no lists.)
    inside grep -q ' unstable/main ' /srv/debs/pure-ftpd/policy ||
        fail "pure-ftpd was not downloaded from unstable: $(inside cat /srv/debs/pure-ftpd/policy)"
    ! inside grep -E ' (forky|testing)/main ' /srv/debs/pure-ftpd/policy ||
        fail "testing has pure-ftpd now: roots/forky.downloads takes it from testing, and the README's catalogue table and quorvane(8) follow"
    note "pure-ftpd: not in testing; unstable's $(inside dpkg-query -W -f='${Version}' pure-ftpd) installed"
fi

# A PostgreSQL cluster of another name than main, running beside main: never watched (the
# catalogue's pattern is postgresql@*-main), by the README's look before the install or by the
# daemon, nor restarted once it has failed.
second=postgresql@$postgresql-second
QTEST_LIMIT=180 inside pg_createcluster --start "$postgresql" second >>"$work/start.log" 2>&1 ||
    fail "pg_createcluster --start $postgresql second: $(tail -5 "$work/start.log")"
expect_state "$second" active
second_answers() {
    QTEST_LIMIT=20 inside runuser -u postgres -- psql --cluster "$postgresql/second" -Atc "select 'second answers'" \
        >"$work/answer.second" 2>&1 && grep -q '^second answers$' "$work/answer.second"
}
waitfor "$patience" second_answers || fail "$second does not answer: $(cat "$work/answer.second")"
note "$second answers (a cluster of another name, made with pg_createcluster)"

# How each unit is listed and what its manager does when it ends, and the README's table of
# what quorvane adds to it (its row for the entry whose pattern the unit matches, and there the
# value for this release: a cell "12 / 13 / testing", or one value for all three), which must
# say what systemctl shows here and what the kills below find.
readme_rows=$work/readme.rows
awk '/^## What it adds to each unit/ { found = 1; next } found && /^## / { exit }
    found && /^\| `/' "$source/README.md" >"$readme_rows"
[ -s "$readme_rows" ] || fail "README.md has no table under '## What it adds to each unit'"
case $release in bookworm) column=1 ;; trixie) column=2 ;; forky) column=3 ;; esac
# readme_row UNIT: the README's row whose entry (its first cell: patterns in backticks, ", "
# between) matches UNIT, its cells a line each, for this release.
readme_row() {
    while IFS= read -r row; do
        patterns=$(echo "$row" | cut -d'|' -f2 | tr -d '`' | sed 's/, /\n/g; s/^ *//; s/ *$//')
        set -f
        for pattern in $patterns; do
            # shellcheck disable=SC2254
            case $1 in $pattern)
                set +f
                echo "$row" | awk -F'|' -v column="$column" '{ for (i = 3; i < NF; i++) {
                    cell = $i; gsub(/^ +| +$/, "", cell); n = split(cell, parts, / \/ /)
                    print (n == 3 ? parts[column] : n == 1 ? parts[1] : "a cell of " n " values: " cell) } }'
                return 0 ;;
            esac
        done
        set +f
    done <"$readme_rows"
    return 1
}
# unit_row UNIT: what the table's row says for UNIT, as this root has it: its Restart= and
# restart delay, start limit and start timeout, and what the daemon adds, from the mode of the
# entries (below) and its Restart=.
unit_row() {
    mode=$(mode_of "$1")
    if [ "$mode" = absent ]; then
        printf '%s\n' "no unit" "no unit" "no unit" "nothing: no unit (remedy below)"
        return
    fi
    inside systemctl show -p Restart -p RestartUSec -p StartLimitBurst -p StartLimitIntervalUSec \
        -p TimeoutStartUSec "$1" | awk -F= -v mode="$mode" '{ v[$1] = $2 } END {
        print (v["Restart"] == "no" ? "`no`" : "`" v["Restart"] "`, after " v["RestartUSec"])
        print v["StartLimitBurst"] " in " v["StartLimitIntervalUSec"]
        print (v["TimeoutStartUSec"] == "infinity" ? "none" : v["TimeoutStartUSec"])
        print (mode == "itself" ? "nothing after a kill" : \
            mode == "stays" ? "nothing: never failed (remedy below)" : \
            v["Restart"] == "no" ? "brings it back" : "what the manager gave up on") }'
}
mode_of() { grep "^$1|" "$entries" | cut -d'|' -f2; }
table_differs=""
for unit in $units; do
    readme_row "$unit" >"$work/row.readme" || { table_differs="$table_differs $unit"; note "$unit: no row in the README's table"; continue; }
    unit_row "$unit" >"$work/row.here"
    # (As a table row: what the README's row for this release should read.)
    note "$unit, the README's table for $release: | $(tr '\n' '|' <"$work/row.here" | sed 's/|$//; s/|/ | /g') |"
    cmp -s "$work/row.readme" "$work/row.here" || {
        table_differs="$table_differs $unit"
        diff "$work/row.readme" "$work/row.here" | sed 's/^/    /'
    }
done

for unit in $present; do
    listed=$(inside systemctl list-unit-files --no-legend "$unit.service" | awk '{ print $2 }')
    # (An instance has no file of its own: its template is listed.)
    case $unit in
        *@*) listed="an instance of ${unit%%@*}@.service, $(inside systemctl list-unit-files --no-legend \
            "${unit%%@*}@.service" | awk '{ print $2 }'), loaded" ;;
    esac
    note "$unit: $listed; $(inside systemctl show -p Type -p Restart -p RestartUSec -p StartLimitBurst \
        -p StartLimitIntervalUSec -p TimeoutStartUSec -p RemainAfterExit -p PIDFile "$unit" | tr '\n' ' ')"
done
for alias in mysql mysqld; do
    [ "$(inside systemctl list-unit-files --no-legend "$alias.service" | awk '{ print $2 }')" = alias ] ||
        fail "$alias.service is not listed as an alias"
done

# The kills, inside: `qtest-kill MODE UNIT` kills every process of UNIT and checks that what
# follows is what MODE says; one line on what it did.
cat >"$rootfs/usr/local/sbin/qtest-kill" <<'EOF'
#!/bin/sh
set -eu
mode=$1
unit=$2
show() { systemctl show --value -p "$1" "$unit"; }
cgroup=/sys/fs/cgroup$(show ControlGroup)
has_processes() { [ -n "$(find "$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null)" ]; }
fail() { echo "$unit: $*"; exit 1; }
[ "$(show ActiveState)" = active ] || fail "not active before the kills: $(show ActiveState)"
case $mode in
    fails)
        # Whatever processes the unit has, the daemon's or its start's, are killed, until the
        # manager leaves it failed (2 minutes at most).
        kills=0
        end=$(($(date +%s) + 120))
        while [ "$(show ActiveState)" != failed ]; do
            [ "$(date +%s)" -lt "$end" ] ||
                fail "not failed after $kills kills in 120 s ($(show NRestarts) restarts by the manager)"
            if has_processes; then
                systemctl kill -s KILL "$unit" 2>/dev/null || true
                kills=$((kills + 1))
            else
                sleep 0.05
            fi
        done
        echo "$unit: failed ($(show Result)) after $kills kills and $(show NRestarts) restarts by the manager"
        ;;
    itself)
        # Restarted by the manager, which never leaves it failed.
        restarts=$(show NRestarts)
        systemctl kill -s KILL "$unit"
        waited=0
        until [ "$(show SubState)" = auto-restart ] || [ "$(show NRestarts)" -gt "$restarts" ]; do
            [ "$(show ActiveState)" != failed ] || fail "failed after one kill"
            waited=$((waited + 1))
            [ "$waited" -lt 600 ] || fail "not restarted by the manager: $(show ActiveState)"
            sleep 0.05
        done
        echo "$unit: restarted by the manager, after $(show RestartUSec)"
        ;;
    stays)
        systemctl kill -s KILL "$unit"
        waited=0
        while has_processes; do
            waited=$((waited + 1))
            [ "$waited" -lt 600 ] || fail "processes left after the kill"
            sleep 0.05
        done
        sleep 1
        [ "$(show ActiveState)" = active ] || fail "$(show ActiveState) after the kill"
        echo "$unit: active with no process ($(show SubState), MainPID $(show MainPID))"
        ;;
esac
EOF
chmod 755 "$rootfs/usr/local/sbin/qtest-kill"

# kill_all MODE:UNIT...: the kills, side by side.
kill_all() {
    pids=""
    for job in "$@"; do
        QTEST_LIMIT=180 inside /usr/local/sbin/qtest-kill "${job%%:*}" "${job#*:}" \
            >"$work/kill.${job#*:}" 2>&1 &
        pids="$pids $!:${job#*:}"
    done
    failed=""
    for pid in $pids; do
        wait "${pid%%:*}" || failed="$failed ${pid#*:}"
        note "$(cat "$work/kill.${pid#*:}")"
    done
    [ -z "$failed" ] || fail "the kills of$failed did not end as expected"
}

# The manager's own restarts can never reach the start limit of an "itself" unit: it allows
# StartLimitBurst starts in StartLimitIntervalUSec, and the delay between two starts is at
# least RestartUSec.
for unit in $units; do
    [ "$(mode_of "$unit")" = itself ] || continue
    limits=$(inside systemctl show -p RestartUSec -p StartLimitIntervalUSec -p StartLimitBurst "$unit")
    echo "$limits" | awk -F= -v unit="$unit" '
        function usec(v) { return v ~ /min/ ? v * 60000000 : v ~ /ms$/ ? v * 1000 : v ~ /us$/ ? v * 1 : v * 1000000 }
        $1 == "RestartUSec" { delay = usec($2) } $1 == "StartLimitIntervalUSec" { interval = usec($2) }
        $1 == "StartLimitBurst" { burst = $2 }
        END { exit !(delay > 0 && int(interval / delay) + 1 <= burst) }' ||
        fail "$unit: the manager's restarts could reach its start limit: $(echo "$limits" | tr '\n' ' ')"
done

jobs="fails:$second"
for unit in $present; do jobs="$jobs $(mode_of "$unit"):$unit"; done
note "every process of each entry killed, side by side, and of $second"
# shellcheck disable=SC2086
kill_all $jobs

# would_watch WATCHED: the README's look at what the daemon will watch lists the units of
# WATCHED ("watching N services: UNIT..."), in that order, each with its state now; those it
# says are failed are in $work/failed-now, a line each.
would_watch() {
    readme_run "**What it will watch**" || fail "the README's look at what it will watch failed"
    grep -v '^WARNING: ' "$work/readme.out" >"$work/would-watch"
    names=$(cut -d' ' -f1 "$work/would-watch" | tr '\n' ' ' | sed 's/ $//')
    [ "watching $(wc -l <"$work/would-watch") services: $names" = "$1" ] ||
        fail "the README's look lists '$names', the daemon: '$1'"
    awk '$2 == "failed" { print $1 }' "$work/would-watch" >"$work/failed-now"
    ! awk 'NF != 2' "$work/would-watch" | grep -q . || fail "the README's look printed other lines"
}
note "before the install, as the README says: what it will watch, what is failed now"
would_watch "$watched"
for unit in $present; do
    if [ "$(mode_of "$unit")" = fails ]; then echo "$unit"; fi
done >"$work/failing"
diff -u "$work/failing" "$work/failed-now" >&2 ||
    fail "the README's look says failed now what the kills did not leave failed, or not what they did"

# The package installed as the README says, without starting the daemon: nothing is checked
# or restarted for two ticks' time and more (watched: 125 s of real time), the unit enabled
# and inactive; then started as the README says.
mkdir "$rootfs/root/debs"
cp "$deb" "$rootfs/root/debs/"
readme_run "**Installing without starting**" 300 ||
    fail "the README's install without a start failed: $(tail -20 "$work/readme.out")"
installed_at=$(date +%s)
rm -r "$rootfs/root/debs"
[ "$(inside dpkg-query -W -f='${Status}' quorvane)" = "install ok installed" ] ||
    fail "after the README's install: $(inside dpkg-query -W -f='${Status}' quorvane)"
grep -Fxq "/usr/sbin/policy-rc.d returned 101, not running 'start quorvane.service'" "$work/readme.out" ||
    fail "the install did not say that policy-rc.d refused the start"
! grep -i 'error' "$work/readme.out" || fail "the README's install printed an error"
! inside test -e /usr/sbin/policy-rc.d || fail "the README's install left /usr/sbin/policy-rc.d"
[ "$(inside systemctl is-enabled quorvane)" = enabled ] || fail "the README's install did not enable the unit"
held() {
    expect_state quorvane inactive
    [ "$(property quorvane NRestarts)" = 0 ] || fail "quorvane was restarted $(property quorvane NRestarts) times"
    [ ! -s "$rootfs/var/log/quorvane.log" ] || fail "the log file holds: $(cat "$rootfs/var/log/quorvane.log")"
    while read -r unit; do
        expect_state "$unit" failed
    done <"$work/failing"
}
note "installed, not started: watching that nothing is restarted for 125 s"
while [ $(($(date +%s) - installed_at)) -lt 125 ]; do
    held
    sleep 5
done
held
note "$(($(date +%s) - installed_at)) s after the install: quorvane inactive, every failed unit still failed, nothing logged"
readme_run "When the look is" || fail "the README's start failed"
expect_state quorvane active
[ "$(status_text)" = "$watched" ] || fail "the status is '$(status_text)', expected '$watched'"
note "status: $(status_text)"
writes_only_its_log

# tick_lines LINE...: the daemon's first check pass (60 s after its start) logs exactly these
# lines, in this order, and nothing else.
logged=0
tick_lines() {
    passed() { status_text | grep -q '; last check '; }
    waitfor 300 passed || fail "no check pass in 300 s: the status is '$(status_text)'"
    [ "$(status_text | sed 's/; last check .*//')" = "$watched" ] ||
        fail "after the pass the status is '$(status_text)'"
    expect_logged "the first tick" "$@"
}

note "the daemon's first tick, 60 s after its start"
set --
for unit in $units; do
    [ "$(mode_of "$unit")" != fails ] || set -- "$@" "$unit was down; restarted successfully"
done
tick_lines "$@"
expect_state "$second" failed
note "$second: still failed, not watched"
for unit in $present; do
    case $(mode_of "$unit") in
        fails) expect_state "$unit" active ;;
        stays)
            expect_state "$unit" active
            [ "$(property "$unit" MainPID)" = 0 ] || fail "$unit has a main process again"
            refuses "$unit"
            note "$unit: still active with no process, and nothing answers"
            ;;
    esac
done
answering=""
for unit in $present; do [ "$(mode_of "$unit")" = stays ] || answering="$answering $unit"; done
# shellcheck disable=SC2086
every_answer $answering
for unit in $units; do
    [ "$(mode_of "$unit")" = itself ] || continue
    [ "$(property "$unit" NRestarts)" -ge 1 ] || fail "$unit came back without the manager's restart"
done

inside systemctl stop quorvane
if [ "$init_only" = absent ]; then
    note "the remedies: a native unit for pure-ftpd, an Emperor unit for uwsgi"
    # Debian's wrapper turns the files of /etc/pure-ftpd/conf into options and runs the daemon
    # in the foreground (the init script's environment, STANDALONE_OR_INETD=standalone, is
    # what makes it detach), writing its PID file in /run/pure-ftpd.
    cat >"$rootfs/etc/systemd/system/pure-ftpd.service" <<'EOF'
[Unit]
Description=Pure-FTPd FTP server
After=network.target

[Service]
ExecStart=/usr/sbin/pure-ftpd-wrapper
RuntimeDirectory=pure-ftpd

[Install]
WantedBy=multi-user.target
EOF
else
    note "the remedies: a drop-in for pure-ftpd, an Emperor unit for uwsgi"
    mkdir -p "$rootfs/etc/systemd/system/pure-ftpd.service.d"
    cat >"$rootfs/etc/systemd/system/pure-ftpd.service.d/follow.conf" <<'EOF'
[Service]
PIDFile=/run/pure-ftpd/pure-ftpd.pid
RemainAfterExit=no
EOF
    inside systemctl stop uwsgi
fi
# The Emperor unit of uWSGI's documentation (Systemd), over Debian's enabled apps.
cat >"$rootfs/etc/systemd/system/uwsgi.service" <<'EOF'
[Unit]
Description=uWSGI Emperor
After=network.target

[Service]
ExecStart=/usr/bin/uwsgi --emperor /etc/uwsgi/apps-enabled
RuntimeDirectory=uwsgi
Restart=always
KillSignal=SIGQUIT
Type=notify
NotifyAccess=all

[Install]
WantedBy=multi-user.target
EOF
inside systemctl daemon-reload
inside systemctl enable --quiet uwsgi
[ "$init_only" != absent ] || inside systemctl enable --quiet pure-ftpd
QTEST_LIMIT=60 inside systemctl restart pure-ftpd >>"$work/start.log" 2>&1 ||
    fail "systemctl restart pure-ftpd: $(tail -5 "$work/start.log")"
QTEST_LIMIT=60 inside systemctl start uwsgi >>"$work/start.log" 2>&1 ||
    fail "systemctl start uwsgi: $(tail -5 "$work/start.log")"
# (A unit started in the foreground is active before its PID file is written.)
ftp_pid_file() { inside test -s /run/pure-ftpd/pure-ftpd.pid; }
waitfor "$patience" ftp_pid_file || fail "pure-ftpd wrote no PID file"
ftp_pid=$(inside cat /run/pure-ftpd/pure-ftpd.pid)
[ "$(property pure-ftpd MainPID)" = "$ftp_pid" ] ||
    fail "pure-ftpd's main process is $(property pure-ftpd MainPID), its PID file says $ftp_pid"
for unit in pure-ftpd uwsgi; do
    note "$unit: $(inside systemctl list-unit-files --no-legend "$unit.service" | awk '{ print $2 }'); $(inside systemctl show -p Type -p Restart -p RemainAfterExit -p MainPID "$unit" | tr '\n' ' ')"
done
every_answer pure-ftpd uwsgi
kill_all fails:uwsgi fails:pure-ftpd
watched="watching 14 services: $units"
note "the README's look, with the remedies' units"
would_watch "$watched"
[ "$(sort "$work/failed-now" | tr '\n' ' ')" = "pure-ftpd uwsgi " ] ||
    fail "the README's look says failed now: $(tr '\n' ' ' <"$work/failed-now")"
inside systemctl start quorvane
[ "$(status_text)" = "$watched" ] || fail "the status is '$(status_text)', expected '$watched'"
note "the daemon's first tick again, 60 s after its start"
tick_lines "uwsgi was down; restarted successfully" "pure-ftpd was down; restarted successfully"
expect_state pure-ftpd active
expect_state uwsgi active
every_answer pure-ftpd uwsgi
[ -z "$table_differs" ] || fail "the README's table of what quorvane adds differs on $release for:$table_differs"
note "PASS"
