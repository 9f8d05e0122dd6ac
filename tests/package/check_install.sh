#!/usr/bin/env bash
# Checks an install as a distribution and its users meet it, wherever it was
# unpacked (a scratch root will do: nothing here needs it in place): the
# libraries' SONAMEs and RUNPATHs, a third-party host that loads the plug-in,
# an example built with pkg-config alone, and the command line.
#   check_install.sh PREFIX SOURCE_DIR    (PREFIX: the unpacked /usr or /usr/local)
set -euo pipefail
prefix=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }
dynamic() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }

pc=$(find "$prefix" -path '*/pkgconfig/dsplatform.pc' | head -1)
[ -n "$pc" ] || fail "no dsplatform.pc under $prefix"
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH=$libdir/pkgconfig

# Libraries: versioned SONAMEs that the install provides, and no RUNPATH.
for name in dsplatform dshost; do
  library=$(readlink -f "$libdir/lib$name.so")
  soname=$(dynamic "$library" SONAME)
  [[ $soname =~ ^lib$name\.so\.[0-9]+$ ]] || fail "lib$name's SONAME is '$soname'"
  [ -e "$libdir/$soname" ] || fail "no $soname in $libdir"
  [ -z "$(dynamic "$library" RUNPATH)" ] || fail "lib$name has a RUNPATH"
done

# A host of someone else's: its own RUNPATH serves only its own libraries, so
# the plug-in finds the platform layer through its own RUNPATH or not at all.
plugin=$libdir/dirsentry/dirsentry.so
cc -std=c11 -Wall -Wextra -Werror -o "$work/host" "$source/tests/package/third_party_host.c" \
  $(pkg-config --cflags --libs dshost) -Wl,--enable-new-dtags,-rpath,"$libdir" -ldl
classes=$("$work/host" "$plugin") || fail "the third-party host could not use $plugin"
[ "$classes" = $'dirsentry\nfseventstream' ] || fail "the host found: $classes"

# A program written for the desktop platform, built with pkg-config alone.
cc -std=c11 -Wall -Wextra -Werror -o "$work/runloop_client" "$source/examples/runloop_client.c" \
  $(pkg-config --cflags --libs dsplatform) -Wl,--enable-new-dtags,-rpath,"$libdir"
mkdir "$work/watched"
"$work/runloop_client" -n 1 "$work/watched" >"$work/client.out" &
client=$!
for _ in $(seq 300); do grep -q watching "$work/client.out" && break; sleep 0.1; done
touch "$work/watched/f"
timeout 30 tail --pid=$client -f /dev/null || { kill $client; fail "the example saw no change"; }
wait $client
grep -q " $work/watched/" "$work/client.out" || fail "the example printed: $(cat "$work/client.out")"

# The command line, with no help from the environment: its version, then one
# change seen through the plug-in it finds beside it.
version=$(env -u LD_LIBRARY_PATH "$prefix/bin/dirsentry" --version) || fail "dirsentry --version failed"
[[ $version =~ ^dirsentry\ [0-9] ]] || fail "dirsentry --version printed '$version'"
env -u LD_LIBRARY_PATH -u DIRSENTRY_PLUGIN "$prefix/bin/dirsentry" -q --count 1 "$work/watched" \
  >"$work/cli.out" &
cli=$!
for _ in $(seq 50); do touch "$work/watched/g"; kill -0 $cli 2>/dev/null || break; sleep 0.2; done
timeout 30 tail --pid=$cli -f /dev/null || { kill $cli; fail "dirsentry saw no change"; }
wait $cli || fail "dirsentry failed: $(cat "$work/cli.out")"
grep -q "$work/watched" "$work/cli.out" || fail "dirsentry printed: $(cat "$work/cli.out")"
echo "check_install: $version, the plug-in and pkg-config all work from $prefix"
