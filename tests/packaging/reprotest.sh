#!/bin/sh
# The package builds reproducibly: reprotest builds the tree (as a fresh clone has it) once
# more, with its build-time tests, under other conditions than packaging.build's build, and
# diffoscope finds no difference at all between the packages of the two (quorvane and
# quorvane-dbgsym): packaging.build's are the control build. The second build has another
# build path, time (libfaketime, a year and more ahead), umask, locale (et_EE.UTF-8, made
# here), time zone, HOME, PATH, host and domain name (a UTS namespace), kernel name and
# version (setarch), address space layout, environment, and, where FUSE can be had, a
# shuffled directory order (disorderfs). Left out: another user and group, which needs an
# account this machine does not have (a test never adds one), and fewer CPUs, which would
# only make a long build longer.
. "$(dirname "$0")/lib.sh"
fresh_dir reprotest
need_namespaces
for tool in reprotest diffoscope faketime localedef; do
    command -v "$tool" >/dev/null || { fail "no $tool (scripts/install-deps installs it)"; finish; }
done
arch=$(dpkg --print-architecture)
dbgsym=$deb_dir/quorvane-dbgsym_${QP_VERSION}_$arch.deb
# The control build: packaging.build's packages when it made them from this tree as it is now,
# laid out as reprotest keeps a build's artifacts (what its pattern, ../*.*deb, finds beside
# the tree, and an empty source-root); else reprotest makes it.
export_tree "$work/source/quorvane-$QP_VERSION"
set --
if [ -f "$deb" ] && [ -f "$dbgsym" ] &&
    [ "$(cat "$deb_dir/tree.key" 2>/dev/null)" = "$(tree_key "$work/source/quorvane-$QP_VERSION")" ]; then
    mkdir -p "$work/control/source-root"
    cp "$deb" "$dbgsym" "$work/control/"
    set -- --control-build "$work/control"
    echo "reprotest: the control build is packaging.build's"
fi

# The experiment's locale, compiled here: no locale is installed for it.
mkdir "$work/locale"
localedef -i et_EE -f UTF-8 "$work/locale/et_EE.UTF-8" >"$work/localedef.out" 2>&1 ||
    { fail "localedef et_EE.UTF-8: $(cat "$work/localedef.out")"; finish; }

# disorderfs needs FUSE.
variations=+environment,+build_path,+kernel,+aslr,+time,+home,+locales,+exec_path,+timezone,+umask,+domain_host
if [ -c /dev/fuse ] && command -v disorderfs >/dev/null && command -v fusermount >/dev/null; then
    variations=$variations,+fileordering
    ordering="with a shuffled directory order"
else
    ordering="without a shuffled directory order (no FUSE here)"
fi
# libfaketime moves the monotonic clock too, by default to the faked calendar time, and on a
# busy machine now and then to nonsense (a time of 500,000 years, seen by a test that
# compares the clock the daemon reports with its own); that clock has no date, which is what a
# build could record, so it is left as it is.
variations="$variations,time.faketimes=+373days+7hours+13minutes,environment.variables+=LOCPATH=$work/locale;FAKETIME_DONT_FAKE_MONOTONIC=1,locales.locale=et_EE.UTF-8"

# In a mount namespace of its own: what disorderfs mounts goes with it, even if it is killed.
status=0
(cd "$work/source" && env -u DEB_BUILD_PROFILES -u DEB_BUILD_OPTIONS \
    unshare --mount --propagation private \
    reprotest --verbose --store-dir "$work/out" "$@" \
    --variations="$variations" \
    "quorvane-$QP_VERSION" -- null) >"$work/reprotest.log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
    # (The build's own failure comes before reprotest's traceback.)
    fail "reprotest exits with $status: $(grep -E 'tests failed|\(Failed\)|Failure$|Expected|actual|error:|Error [0-9]' "$work/reprotest.log" | head -40) ... $(tail -15 "$work/reprotest.log")"
    finish
fi
grep -q '^No differences in \./\.\./\*\.\*deb$' "$work/reprotest.log" ||
    fail "reprotest did not say that the packages are the same: $(tail -20 "$work/reprotest.log")"
# The second build ran the build-time tests, under libfaketime, and they passed.
grep -q "FAKETIME variation: faketime = +373days+7hours+13minutes" "$work/reprotest.log" ||
    fail "the second build did not run under faketime"
grep -Eq '^100% tests passed, 0 tests failed out of [0-9]+$' "$work/reprotest.log" ||
    fail "the second build did not run its tests or not all passed: $(grep -E 'tests passed|tests failed' "$work/reprotest.log")"
echo "reprotest: the same packages $ordering"

finish
