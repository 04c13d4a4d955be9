#!/bin/sh
# runpath_test.sh BUILD_DIR
#
# No program built here looks for its libraries where it happens to be started: every RPATH or
# RUNPATH entry of every executable in the build tree is an absolute folder or one relative to
# the program's own ($ORIGIN). An empty entry, or one like "lib", is read by the loader against
# the current folder. Then the probe helper, started from a folder that holds a stand-in
# libseccomp, must load the system's.
set -u
build=$(cd "${1:?usage: runpath_test.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
checked=0

for program in $(find "$build" -type f -perm -u+x ! -name '*.so*' | sort); do
    # Executables only, PIE or not; scripts and objects are skipped.
    type=$(readelf -h "$program" 2>/dev/null | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
    case $type in EXEC | DYN) ;; *) continue ;; esac
    checked=$((checked + 1))
    readelf -d "$program" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\1 \2/p' >"$work/paths"
    while read -r kind list; do
        # Split on ':' keeping empty entries, also a leading or trailing one.
        bad=$(printf '%s\n' "$list:" | tr ':' '\n' | sed '$d' | grep -v -x -e '/.*' -e '$ORIGIN' \
            -e '$ORIGIN/.*' -e '${ORIGIN}' -e '${ORIGIN}/.*' | wc -l)
        if [ "$bad" -gt 0 ]; then
            echo "${program#"$build"/}: $kind [$list] has $bad entries searched from the current folder"
            echo bad >>"$work/bad"
        fi
    done <"$work/paths"
done
[ -s "$work/bad" ] && failed=1
echo "runpath_test: $checked programs read"
[ "$checked" -gt 0 ] || { echo "runpath_test: no program found under $build"; exit 1; }

# The stand-in announces itself as it is loaded.
mkdir "$work/here"
cat >"$work/fake.c" <<'EOF'
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void announce(void)
{
    close(open("loaded-the-stand-in", O_WRONLY | O_CREAT, 0600));
}
EOF
if ! cc -shared -fPIC -o "$work/here/libseccomp.so.2" "$work/fake.c"; then
    echo "runpath_test: cannot build the stand-in library"
    exit 1
fi
helper="$build/kelvane-probe"
if [ ! -x "$helper" ]; then
    echo "runpath_test: $helper is missing"
    exit 1
fi
(cd "$work/here" && LD_DEBUG=libs "$helper" </dev/null >/dev/null 2>"$work/loader")
loaded=$(sed -n 's/.*calling init: \(.*libseccomp.*\)$/\1/p' "$work/loader")
echo "runpath_test: kelvane-probe started in a folder with a stand-in libseccomp loaded: $loaded"
if [ -e "$work/here/loaded-the-stand-in" ] || grep -q "trying file=\(\./\)\?libseccomp" "$work/loader"; then
    echo "runpath_test: kelvane-probe looked for libseccomp in the current folder:"
    grep -B2 -A2 "libseccomp" "$work/loader"
    failed=1
fi
case $loaded in
/*) ;;
*) echo "runpath_test: the system's libseccomp was not loaded"; failed=1 ;;
esac
exit $failed
