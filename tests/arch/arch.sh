#!/bin/sh
# The architecture stage (label "arch"): the program built and tested for the architectures
# Debian builds for besides this machine's, with Debian's own compilers in roots made by
# tests/release/make-root.sh (kept under the build tree by the key of what made them):
#   arch.sh suite RELEASE ARCH   the build-time tests (ctest -L unprivileged) cross-built in
#       RELEASE's cross root with ARCH's g++ (a CMake toolchain file naming it) and run there,
#       under that root's qemu-user through a binfmt_misc instance of a user namespace of the
#       test's own (the host's registrations are never read or changed), or natively for i386;
#   arch.sh cross-package        `dpkg-buildpackage --host-arch arm64 -Pcross` in trixie's
#       cross root, its Build-Depends checked first, with no binfmt_misc handler (a test
#       program run at build time would fail), then the package's daemon answering --version
#       under qemu;
#   arch.sh i386-package         `dpkg-buildpackage -us -uc -b` with its build-time tests in
#       an i386 root (this machine runs i386 programs natively);
#   arch.sh i386-suite           every GoogleTest program there, the privileged ones too, as
#       root in private mount namespaces (the large inode number, the log past 2 GiB).
# Everything runs in a private view of the root (enter-root: an overlay under a tmpfs, fresh
# mount and PID namespaces) with the source and the test's work directory bound into it, so a
# root stays as made and nothing outlives the test. The environment comes from CMakeLists.txt:
# QR_SOURCE, QR_BUILD, QR_ROOTS as for the release tests, QA_SCRATCH this stage's scratch.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../release/lib.sh"

# The qemu-user entry (/usr/lib/binfmt.d/qemu-NAME.conf) that runs ARCH's programs, or "-".
qemu_of() {
    case $1 in
        arm64) echo aarch64 ;;
        armel | armhf) echo arm ;;
        ppc64el) echo ppc64le ;;
        riscv64) echo riscv64 ;;
        s390x) echo s390x ;;
        i386 | amd64) echo - ;;
        *) fail "no qemu-user entry known for $1" ;;
    esac
}

# in_root ROOT ARCH QEMU COMMAND...: COMMAND as root in a private view of ROOT (enter-root),
# with the source tree and $work bound in; ARCH, when not "-", is the foreign architecture whose
# programs run there, through QEMU's binfmt_misc entry unless QEMU is "-" (in a user namespace
# of its own, whose root is this machine's root: the instance is that namespace's). A network
# namespace of its own too: the tests name their abstract sockets by their PIDs, which the
# views' PID namespaces give alike.
in_root() {
    view_root=$1
    view_arch=$2
    view_qemu=$3
    shift 3
    [ -x "$view_root/usr/bin/apt-get" ] || fail "no root in $view_root (made by its arch.root test)"
    layers=$(mktemp -d "$work/layers.XXXXXX")
    user=""
    [ "$view_qemu" = - ] || user="--user --map-root-user"
    # shellcheck disable=SC2086
    QA_ARCH=$([ "$view_arch" = - ] || echo "$view_arch") unshare $user --mount --pid --net --fork \
        --kill-child=KILL sh "$here/enter-root" "$view_root" "$layers" "$view_qemu" \
        "$source" "$work" -- "$@"
}

# The test's own directory, fresh; its run bounded below ctest's limit (suite.sh).
fresh() {
    work=$QA_SCRATCH/$1
    shift
    if ! in_body; then
        none() { :; }
        bounded none "$@"
    fi
    rm -rf "$work"
    mkdir -p "$work"
}

# A CMake toolchain file for ARCH's cross compiler, in FILE.
toolchain() {
    gnu_type=$(dpkg-architecture -q DEB_HOST_GNU_TYPE -a "$1" 2>/dev/null)
    cpu=$(dpkg-architecture -q DEB_HOST_GNU_CPU -a "$1" 2>/dev/null)
    printf '%s\n' "# $1, with Debian's cross compiler" \
        "set(CMAKE_SYSTEM_NAME Linux)" \
        "set(CMAKE_SYSTEM_PROCESSOR $cpu)" \
        "set(CMAKE_CXX_COMPILER $gnu_type-g++)" \
        "set(CMAKE_LIBRARY_ARCHITECTURE $(dpkg-architecture -q DEB_HOST_MULTIARCH -a "$1" 2>/dev/null))" >"$2"
}

# cases PROGRAM...: how many cases this machine's build of the test programs PROGRAM has, by
# their own listing (a ctest in the live build tree would rewrite the log of the run that is
# testing it).
cases() {
    for program in "$@"; do
        "$QR_BUILD/tests/$program" --gtest_list_tests || fail "$QR_BUILD/tests/$program cannot list its cases"
    done | grep -c '^  '
}
unprivileged() { sed -n 's/^set(unprivileged_tests \(.*\))$/\1/p' "$source/tests/CMakeLists.txt"; }

# report TREE WHAT: what ctest said of TREE's run, and the tests that skipped, with why.
report() {
    log=$1/Testing/Temporary/LastTest.log
    skipped=$(grep -c '\*\*\*Skipped' "$work/ctest.log" || true)
    # GoogleTest says "FILE:LINE: Skipped", then why (a case may have Skipped in its name).
    # shellcheck disable=SC2016
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /:[0-9]+: Skipped$/ { getline why; print "  skipped " name ": " why }' \
        "$log" 2>/dev/null | sort -u
    echo "$2: $(sed -n 's/^\([0-9]*% tests passed.*\)$/\1/p' "$work/ctest.log" | tail -1), ${skipped:-0} skipped"
}

case ${1:-} in
    suite)
        [ $# -eq 3 ] || { echo "usage: $0 suite RELEASE ARCH" >&2; exit 2; }
        release=$2
        target=$3
        fresh "suite.$release.$target" "$0" "$@"
        root=$QR_ROOTS/$release-cross
        qemu=$(qemu_of "$target")
        toolchain "$target" "$work/toolchain.cmake"
        tree=$work/build
        wanted=$(cases $(unprivileged))
        note "$target on $release: the build-time tests cross-built with $(in_root "$root" - - sh -c "$(sed -n 's/^set(CMAKE_CXX_COMPILER \(.*\))$/\1/p' "$work/toolchain.cmake") --version | head -1"), run under $([ "$qemu" = - ] && echo "no emulator (this machine runs them)" || echo "qemu-$qemu")"
        started=$(date +%s)
        in_root "$root" - - sh -c '
            cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$3" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DQUORVANE_WERROR=ON -DQUORVANE_BENCH=OFF -DQUORVANE_SOAKS=OFF >"$4/configure.log" 2>&1 ||
                { tail -30 "$4/configure.log"; exit 1; }
            cmake --build "$2" --target unprivileged-tests -j2 >"$4/build.log" 2>&1 ||
                { tail -40 "$4/build.log"; exit 1; }
            times' sh "$source" "$tree" "$work/toolchain.cmake" "$work" >"$work/build.times" ||
            fail "the $target build on $release failed: $(cat "$work/build.times")"
        built=$(date +%s)
        note "built in $((built - started)) s (CPU: $(tail -1 "$work/build.times"))"
        machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
        want=$(machine "$root/usr/$(dpkg-architecture -q DEB_HOST_GNU_TYPE -a "$target" 2>/dev/null)/lib/libc.so.6")
        [ "$(machine "$tree/tests/watch_test")" = "$want" ] ||
            fail "watch_test is not a program of $target ($want): $(machine "$tree/tests/watch_test")"
        status=0
        in_root "$root" "$target" "$qemu" sh -c 'ctest --test-dir "$1" -L unprivileged -j2 --output-on-failure --timeout 900 >"$2/ctest.log" 2>&1
            status=$?; times; exit $status' sh "$tree" "$work" >"$work/ctest.times" || status=$?
        [ "$status" != 77 ] || { cat "$work/ctest.times"; unavailable "$(sed -n 's/^SKIP: //p' "$work/ctest.times")"; }
        note "tests run in $(($(date +%s) - built)) s (CPU: $(tail -1 "$work/ctest.times"))"
        report "$tree" "$target on $release"
        [ "$status" = 0 ] || { grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed' "$work/ctest.log" | tail -80; fail "the $target tests on $release failed"; }
        ran=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$work/ctest.log")
        [ "$ran" = "$wanted" ] || fail "$ran tests ran for $target, where this machine's build has $wanted labelled unprivileged"
        echo "PASS: $target on $release: $ran tests, in $(($(date +%s) - started)) s"
        ;;
    cross-package)
        fresh cross-package "$0" "$@"
        root=$QR_ROOTS/trixie-cross
        tree=$work/quorvane-$QR_VERSION
        next_version_tree "$tree" ""
        note "dpkg-buildpackage --host-arch arm64 -Pcross in the trixie cross root, no binfmt_misc handler"
        started=$(date +%s)
        in_root "$root" - - sh -c 'cd "$1" && dpkg-checkbuilddeps -a arm64 -Pcross && echo "dpkg-checkbuilddeps -a arm64 -Pcross: satisfied" &&
            DEB_BUILD_OPTIONS=parallel=2 dpkg-buildpackage --host-arch arm64 -Pcross -us -uc -b && times' sh "$tree" \
            >"$work/build.log" 2>&1 || fail "the cross build failed: $(tail -40 "$work/build.log")"
        note "built in $(($(date +%s) - started)) s (CPU: $(tail -1 "$work/build.log"))"
        grep '^dpkg-checkbuilddeps' "$work/build.log"
        deb=$work/quorvane_${QR_VERSION}_arm64.deb
        [ -f "$deb" ] || fail "no $deb: $(ls "$work")"
        [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture)"
        note "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
        # The build-time tests are built (their code compiles for arm64) and not run: a program
        # of theirs run on this machine would have failed the build, with no handler for it.
        built_tests=$(find "$tree"/obj-aarch64-linux-gnu/tests -maxdepth 1 -name '*_test' -type f | wc -l)
        [ "$built_tests" -gt 0 ] || fail "the cross build built no test program"
        ! grep -q '^[[:space:]]*dh_auto_test' "$work/build.log" || fail "dh_auto_test ran in the cross build: $(grep -A3 '^[[:space:]]*dh_auto_test' "$work/build.log")"
        note "$built_tests test programs built for arm64, none run (no dh_auto_test)"
        dpkg-deb -x "$deb" "$work/deb"
        daemon=$work/deb/usr/sbin/quorvane
        machine=$(readelf -h "$daemon" | sed -n 's/^ *Machine: *//p')
        [ "$machine" = AArch64 ] || fail "the package's daemon is for $machine"
        version=$(in_root "$root" arm64 aarch64 "$daemon" --version 2>&1) || status=$?
        [ "${status:-0}" != 77 ] || unavailable "$(echo "$version" | sed -n 's/^SKIP: //p')"
        [ "$version" = "quorvane v$QR_VERSION" ] || fail "the arm64 daemon under qemu-aarch64 said '$version' to --version"
        echo "PASS: the package cross-built for arm64 in $(($(date +%s) - started)) s; its daemon ($machine) says '$version' under qemu-aarch64"
        ;;
    i386-package)
        fresh i386-package "$0" "$@"
        root=$QR_ROOTS/trixie-i386
        tree=$work/quorvane-$QR_VERSION
        next_version_tree "$tree" ""
        wanted=$(cases $(unprivileged))
        note "dpkg-buildpackage -us -uc -b in the trixie i386 root, with its build-time tests"
        started=$(date +%s)
        in_root "$root" - - sh -c 'cd "$1" && DEB_BUILD_OPTIONS=parallel=2 dpkg-buildpackage -us -uc -b && times' sh "$tree" \
            >"$work/build.log" 2>&1 || fail "the i386 package build failed: $(tail -60 "$work/build.log")"
        note "built and tested in $(($(date +%s) - started)) s (CPU: $(tail -1 "$work/build.log"))"
        deb=$work/quorvane_${QR_VERSION}_i386.deb
        [ -f "$deb" ] || fail "no $deb: $(ls "$work")"
        [ "$(dpkg-deb -f "$deb" Architecture)" = i386 ] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture)"
        summary=$(grep '% tests passed, ' "$work/build.log" | tail -1)
        ran=$(echo "$summary" | sed -n 's/^[0-9]*% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p')
        [ "$ran" = "$wanted" ] || fail "the build-time tests said '$summary', where this machine's build has $wanted labelled unprivileged"
        skipped=$(grep -c '\*\*\*Skipped' "$work/build.log" || true)
        echo "PASS: the i386 package built with its $ran build-time tests ($skipped skipped) in $(($(date +%s) - started)) s"
        ;;
    i386-suite)
        fresh i386-suite "$0" "$@"
        root=$QR_ROOTS/trixie-i386
        tree=$work/build
        labels='e2e|packaging|release|arch|soak'
        wanted=$(cases $(cd "$QR_BUILD/tests" && ls -- *_test))
        note "every GoogleTest program, built and run as root in the trixie i386 root"
        started=$(date +%s)
        in_root "$root" - - sh -c '
            cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_WERROR=ON \
                -DQUORVANE_BENCH=OFF -DQUORVANE_SOAKS=OFF >"$3/configure.log" 2>&1 ||
                { tail -30 "$3/configure.log"; exit 1; }
            cmake --build "$2" -j2 >"$3/build.log" 2>&1 || { tail -40 "$3/build.log"; exit 1; }
            times' sh "$source" "$tree" "$work" >"$work/build.times" ||
            fail "the i386 build failed: $(cat "$work/build.times")"
        built=$(date +%s)
        note "built in $((built - started)) s (CPU: $(tail -1 "$work/build.times"))"
        status=0
        in_root "$root" - - sh -c 'ctest --test-dir "$1" -LE "$3" -j2 --output-on-failure >"$2/ctest.log" 2>&1
            status=$?; times; exit $status' sh "$tree" "$work" "$labels" >"$work/ctest.times" || status=$?
        note "tests run in $(($(date +%s) - built)) s (CPU: $(tail -1 "$work/ctest.times"))"
        report "$tree" "i386 on trixie, the whole suite as root"
        [ "$status" = 0 ] || { grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed' "$work/ctest.log" | tail -80; fail "the i386 suite failed"; }
        ran=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$work/ctest.log")
        [ "$ran" = "$wanted" ] || fail "$ran tests ran on i386, where this machine's build has $wanted GoogleTest cases"
        for case in LookPath.FindsAProgramWithALargeInodeNumber LogFileAtRealPath.AFilePast2GiBTakesItsLine TimestampOf.NamesTheMomentItIsGiven; do
            grep -q " $case \.*   Passed" "$work/ctest.log" || fail "$case did not pass on i386: $(grep " $case " "$work/ctest.log")"
        done
        echo "PASS: every GoogleTest case on i386 ($ran), the large inode number, the log past 2 GiB and the time past 2038 among them, in $(($(date +%s) - started)) s"
        ;;
    *)
        echo "usage: $0 suite RELEASE ARCH | cross-package | i386-package | i386-suite" >&2
        exit 2
        ;;
esac
