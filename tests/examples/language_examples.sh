#!/usr/bin/env bash
# Builds the Python extension and the Node-API addon of examples/ against a
# fresh install with plain cc, and runs each one's script on a real folder:
# a file made, renamed once that is told and removed once the rename is told
# (latency 0.1 s) must come out with its flags accumulated over its history, its
# inode on every event, and ids exact (the rename's two ends one apart, also
# as JavaScript's numbers).
#   language_examples.sh BUILD_DIR EXAMPLES_DIR
set -euo pipefail
build=$1 examples=$2
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs dsplatform)
python=/usr/bin/python3  # the interpreter python3-dev's headers are for
cc -shared -fPIC -Wall -Wextra -Werror $("$python-config" --includes) \
  -o "$work/dsevents$("$python-config" --extension-suffix)" "$examples/python/dsevents.c" $flags
cc -shared -fPIC -Wall -Wextra -Werror -I/usr/include/node -o "$work/dsevents.node" \
  "$examples/node/dsevents.c" $flags
cp "$examples/python/watch.py" "$examples/node/watch.js" "$work/"
export LD_LIBRARY_PATH="$work/prefix/lib"

fail() { echo "$1: $2" >&2; cat "$work/$1.out" "$work/$1.err" >&2; exit 1; }

# Waits until the output of NAME has COUNT (default 1) lines ending in PATH.
printed() {
  local name=$1 path=$2 count=${3:-1}
  for _ in $(seq 300); do
    [ "$(awk -v p="$path" '$4 == p' "$work/$name.out" | wc -l)" -ge "$count" ] && return
    sleep 0.1
  done
  fail "$name" "no event for $path"
}

run() {
  local name=$1 dir="$work/watched-$1"
  shift
  mkdir "$dir"
  "$@" "$dir" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do grep -q '^watching' "$work/$name.out" && break; sleep 0.1; done
  grep -q '^watching' "$work/$name.out" || fail "$name" "did not start"
  # Each step waits for the one before it to be printed, so each comes in a
  # batch of its own however loaded the machine is.
  touch "$dir/made"
  printed "$name" "$dir/made"
  mv "$dir/made" "$dir/renamed"
  printed "$name" "$dir/renamed"
  rm "$dir/renamed"
  printed "$name" "$dir/renamed" 2
  touch "$dir/stop"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "$name" "did not stop"
  wait "$pid" || fail "$name" "failed"
  # Flags and path of the item's events, in order: made, made renamed away,
  # renamed to, removed (Created 0x100, Removed 0x200, InodeMetaMod 0x400,
  # Renamed 0x800, IsFile 0x10000).
  local got expected
  got=$(awk -v d="$dir" '$4 == d "/made" || $4 == d "/renamed" { print $2, $4 }' "$work/$name.out")
  expected="0x10500 $dir/made
0x10d00 $dir/made
0x10800 $dir/renamed
0x10a00 $dir/renamed"
  [ "$got" = "$expected" ] || fail "$name" "flags: got
$got
expected
$expected"
  # Both ends of the rename: ids one apart; one inode throughout, known.
  awk -v d="$dir" '
    $4 == d "/made" && $2 == "0x10d00" { from = $1 }
    $4 == d "/renamed" && $2 == "0x10800" { to = $1 }
    $4 == d "/made" || $4 == d "/renamed" { inodes[$3] = 1; if ($3 == 0) unknown = 1 }
    END {
      n = 0; for (i in inodes) n++
      if (to - from != 1) { print "rename ids " from " and " to " are not one apart"; exit 1 }
      if (unknown || n != 1) { print "not one known inode"; exit 1 }
    }' "$work/$name.out" >"$work/$name.check" || fail "$name" "$(cat "$work/$name.check")"
}

PYTHONPATH="$work" run python "$python" "$work/watch.py"
run node node "$work/watch.js"
echo "built with: cc -shared -fPIC ... $flags"
