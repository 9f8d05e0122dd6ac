#!/usr/bin/env bash
# Installs a build into a scratch root, as a package build stages it, and
# checks the install there.
#   install_and_check.sh BUILD_DIR INSTALL_PREFIX SOURCE_DIR
set -euo pipefail
build=$1 prefix=$2 source=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null
bash "$source/tests/package/check_install.sh" "$root$prefix" "$source"
