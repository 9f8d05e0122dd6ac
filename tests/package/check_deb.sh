#!/usr/bin/env bash
# Checks the Debian package that scripts/package builds: apt accepts it on
# this system (its dependencies resolve, ICU's among them), its configuration
# is a conffile, and, unpacked into a scratch root, the install works.
#   check_deb.sh DEB SOURCE_DIR
set -euo pipefail
deb=$(readlink -f "$1") source=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "check_deb: $*" >&2; exit 1; }
apt-get install -s -qq "$deb" >"$root.apt" 2>&1 || { cat "$root.apt" >&2; fail "apt refuses $deb"; }
rm -f "$root.apt"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libicu* ]] || fail "Depends names no ICU: $depends"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/dirsentry/dirsentryd.conf ||
  fail "the configuration is not a conffile"
dpkg-deb -x "$deb" "$root"
[ -f "$root/etc/dirsentry/dirsentryd.conf" ] || fail "no /etc/dirsentry/dirsentryd.conf"
[ -n "$(find "$root" -name dirsentryd.service -path '*/systemd/system/*')" ] || fail "no systemd unit"
bash "$source/tests/package/check_install.sh" "$root/usr" "$source"
echo "check_deb: $(basename "$deb") (Depends: $depends)"
