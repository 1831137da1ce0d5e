#!/usr/bin/env bash
# Builds the Debian package from a build tree configured with
# CMAKE_INSTALL_PREFIX=/usr and checks it as an administrator would meet
# it: the file list (dpkg-deb -c), the control fields and conffile, lintian
# with no errors, the unpacked copy's "Ternwatch --check-config" on the
# packaged example, and an install with dpkg into a scratch root.
# Usage: package.sh BUILD-DIR. Prints "N passed, M failed".
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"
exec </dev/null

build=$(cd "${1:?usage: package.sh BUILD-DIR}" && pwd)
show() { sed 's/^/      | /' "$@" | head -n 40; }

for tool in cpack dpkg-deb dpkg lintian; do
  if ! command -v "$tool" >/dev/null; then
    check "$tool is installed (scripts/install-deps)" false
    tw_finish
  fi
done

scratch=$(mktemp -d /tmp/tw-package.XXXXXX)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

if ! (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  check "cpack -G DEB builds the package" false
  show "$scratch/cpack.log"
  tw_finish
fi
deb=$(find "$scratch/out" -maxdepth 1 -name 'ternwatch_*.deb' | head -n 1)
check "cpack -G DEB builds ternwatch_<version>_<arch>.deb" test -f "$deb"
[[ -f $deb ]] || tw_finish

# --- the file list
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$scratch/files"
cat >"$scratch/want" <<'LIST'
./etc/Ternwatch/config.yaml.example
./usr/bin/ternbell
./usr/lib/systemd/system/Ternwatch.service
./usr/lib/systemd/system/ternbell.service
./usr/lib/sysusers.d/ternwatch.conf
./usr/sbin/Ternwatch
./usr/share/doc/ternwatch/changelog.gz
./usr/share/doc/ternwatch/copyright
./usr/share/man/man8/Ternwatch.8.gz
./usr/share/man/man8/ternbell.8.gz
LIST
sort -o "$scratch/want" "$scratch/want"
if diff -u "$scratch/want" "$scratch/files" >"$scratch/files.diff"; then
  check "dpkg-deb -c: both programs, both units, the sysusers.d entry, the example, man pages, copyright and changelog" true
else
  check "dpkg-deb -c: both programs, both units, the sysusers.d entry, the example, man pages, copyright and changelog" false
  show "$scratch/files.diff"
fi

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
check "package name is ternwatch" test "$(field Package)" = ternwatch
depends=$(field Depends)
has_dep() { grep -qE "(^|, )$1( \(|,|$)" <<<"$depends"; }
check "Depends: sudo, iptables and the shared libraries ($depends)" \
  eval 'has_dep sudo && has_dep iptables && has_dep "libpcap0\.8" && has_dep libfyaml0 && has_dep zlib1g'
check "Recommends: nftables, for the sets backend" test "$(field Recommends)" = nftables
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$scratch/conffiles" 2>/dev/null
check "the example configuration is a conffile" \
  test "$(cat "$scratch/conffiles")" = /etc/Ternwatch/config.yaml.example

# --- lintian: errors fail, everything else is shown.
lintian --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1
grep -v '^running with root privileges' "$scratch/lintian" >"$scratch/lintian.tags"
if grep -q '^E: ' "$scratch/lintian.tags"; then
  check "lintian: no errors" false
else
  check "lintian: no errors ($(grep -c '^W: ' "$scratch/lintian.tags") warnings)" true
fi
[[ -s $scratch/lintian.tags ]] && show "$scratch/lintian.tags"

# --- the unpacked copy
x=$scratch/x
dpkg-deb -x "$deb" "$x"
as_user=()
[[ $(id -u) -eq 0 ]] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --bounding-set=-all)
(cd "$scratch" && timeout 10 "${as_user[@]}" "$x/usr/sbin/Ternwatch" --check-config "$x/etc/Ternwatch/config.yaml.example") \
  >"$scratch/check.out" 2>&1
status=$?
if [[ $status -eq 0 ]] && grep -qx "  Max scan attempts before blocking: [0-9]*" "$scratch/check.out"; then
  check "the unpacked Ternwatch --check-config accepts the packaged example (no root)" true
else
  check "the unpacked Ternwatch --check-config accepts the packaged example (status $status)" false
  show "$scratch/check.out"
fi
check "the unpacked Ternwatch --version is the package version" \
  test "$("$x/usr/sbin/Ternwatch" --version)" = "Ternwatch $(field Version)"
unit=$x/usr/lib/systemd/system/Ternwatch.service
check "Ternwatch.service checks the configuration before it starts the daemon" \
  eval 'grep -qx "ExecStartPre=/usr/sbin/Ternwatch --check-config" "$unit" &&
        grep -qx "ExecStart=/usr/sbin/Ternwatch" "$unit" && grep -qx "WorkingDirectory=/etc/Ternwatch" "$unit" &&
        grep -qx "Documentation=man:Ternwatch(8)" "$unit"'

# --- dpkg installs it into a scratch root (the run-time dependencies are
# not there, so only they are forced; the root has no shell to chroot the
# postinst into, so it runs from here with DPKG_ROOT set, as for any
# install into another root) and registers the conffile.
r=$scratch/root
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
touch "$r/var/lib/dpkg/status"
if dpkg --root="$r" --force-depends --force-not-root --force-script-chrootless -i "$deb" >"$scratch/dpkg.log" 2>&1 &&
   dpkg --root="$r" -s ternwatch 2>/dev/null | grep -q '^ /etc/Ternwatch/config.yaml.example [0-9a-f]\{32\}$' &&
   [[ -x $r/usr/sbin/Ternwatch && -x $r/usr/bin/ternbell ]]; then
  check "dpkg -i into a scratch root installs both programs and records the conffile" true
else
  check "dpkg -i into a scratch root installs both programs and records the conffile" false
  show "$scratch/dpkg.log"
fi
# The postinst made the capture reader's user from the sysusers.d entry:
# a system user with no home and no login shell.
if command -v systemd-sysusers >/dev/null; then
  check_eq "the postinst creates the capture user _ternwatch (home, shell)" "/ /usr/sbin/nologin" \
    "$(awk -F: '$1 == "_ternwatch" { print $6, $7 }' "$r/etc/passwd" 2>/dev/null)"
fi

tw_finish
