#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds each example there with
# nothing but a compiler line and pkg-config (the dispatch example also with
# clang's blocks), and runs one on a real folder.
#   build_installed.sh BUILD_DIR EXAMPLES_DIR
set -euo pipefail
build=$1 examples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs dsplatform)
for example in runloop_client dispatch_client file_events_client; do
  cc -std=c11 -Wall -Wextra -Werror -o "$work/$example" "$examples/$example.c" $flags
done
clang -fblocks -std=c11 -Wall -Wextra -Werror -o "$work/dispatch_blocks" \
  "$examples/dispatch_client.c" $flags

export LD_LIBRARY_PATH="$work/prefix/lib"
mkdir "$work/watched"
for program in runloop_client dispatch_blocks; do
  out="$work/$program.out"
  case $program in
    runloop_client) "$work/$program" -n 1 "$work/watched" >"$out" & ;;
    dispatch_blocks) "$work/$program" "$work/watched" 1 >"$out" & ;;
  esac
  pid=$!
  for _ in $(seq 300); do grep -q watching "$out" && break; sleep 0.1; done
  touch "$work/watched/$program"
  for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then kill $pid; echo "$program did not see the change" >&2; exit 1; fi
  wait $pid
  grep -q " $work/watched/" "$out" || { echo "$program printed:" >&2; cat "$out" >&2; exit 1; }
done
echo "built with: cc ... $flags"
