#!/usr/bin/env bash
# Checks the Debian packages that scripts/package builds: lintian finds no
# error in them, apt accepts them together on this system (their
# dependencies resolve, ICU's among them), the configuration is a conffile,
# and, unpacked into a scratch root, the install works.
#   check_deb.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
dir=$(readlink -f "$1") source=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "check_deb: $*" >&2; exit 1; }
debs=("$dir"/*.deb)
declare -A want=([dirsentry]=1 [dirsentry-dev]=1 [libdsplatform0]=1 [libdshost0]=1)
for deb in "${debs[@]}"; do unset "want[$(dpkg-deb -f "$deb" Package)]"; done
[ ${#want[@]} -eq 0 ] || fail "missing packages: ${!want[*]}"

# The Maintainer is whoever publishes the packages (scripts/package takes
# DEBFULLNAME and DEBEMAIL); until one is named its address is a placeholder.
suppress=()
[[ $(dpkg-deb -f "${debs[0]}" Maintainer) == *@localhost* ]] &&
  suppress=(--suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog)
lintian --fail-on error --tag-display-limit 0 "${suppress[@]}" "${debs[@]}" >"$root.lintian" 2>&1 ||
  { cat "$root.lintian" >&2; fail "lintian finds errors"; }
rm -f "$root.lintian"

apt-get install -s -qq "${debs[@]}" >"$root.apt" 2>&1 || { cat "$root.apt" >&2; fail "apt refuses the packages"; }
rm -f "$root.apt"
tools=$dir/$(cd "$dir" && ls dirsentry_*.deb)
depends=$(dpkg-deb -f "$tools" Depends)
[[ $depends == *libicu* ]] || fail "Depends names no ICU: $depends"
dpkg-deb --ctrl-tarfile "$tools" | tar -xO ./conffiles | grep -qx /etc/dirsentry/dirsentryd.conf ||
  fail "the configuration is not a conffile"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
[ -f "$root/etc/dirsentry/dirsentryd.conf" ] || fail "no /etc/dirsentry/dirsentryd.conf"
[ -n "$(find "$root" -name dirsentryd.service -path '*/systemd/system/*')" ] || fail "no systemd unit"
bash "$source/tests/package/check_install.sh" "$root/usr" "$source"
echo "check_deb: $(cd "$dir" && echo *.deb) (dirsentry Depends: $depends)"
