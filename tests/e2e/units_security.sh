#!/usr/bin/env bash
# The installed units side by side: every one passes "systemd-analyze
# verify" against a scratch DESTDIR, and "systemd-analyze security
# --offline=yes" scores each (printed); Ternwatch-nft.service, the unit for
# the sets backend, scores 2.6 or less, runs the installed daemon as
# Ternwatch.service does, and holds the restrictions the daemon was
# measured to live with.
# Usage: units_security.sh BUILD-DIR. Prints "N passed, M failed".
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"
exec </dev/null

build=${1:?usage: units_security.sh BUILD-DIR}
tw_require_tools cmake systemd-analyze

root=$(mktemp -d /tmp/tw-unitsec.XXXXXX)
trap 'rm -rf "$root"' EXIT
if ! DESTDIR=$root cmake --install "$build" >"$root/install.log" 2>&1; then
  fail "cmake --install into a scratch DESTDIR"
  tail -n 20 "$root/install.log" | sed 's/^/      | /'
  tw_finish
fi

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
unitdir=$(cache TW_SYSTEMD_UNITDIR)
[[ $unitdir == /* ]] || unitdir=$prefix/$unitdir
units=(Ternwatch.service Ternwatch-nft.service ternbell.service)
nft=$root$unitdir/Ternwatch-nft.service
iptables=$root$unitdir/Ternwatch.service
value() { sed -nE "s/^$2=(.*)$/\1/p" "$1" | tail -n 1; }

missing=
for u in "${units[@]}"; do [[ -f $root$unitdir/$u ]] || missing+=" $u"; done
check_eq "all three units installed to $unitdir" "" "$missing"
[[ -z $missing ]] || tw_finish

# verify resolves every dependency under --root, so the distribution's own
# units go in too, and looks each Documentation=man: page up in MANPATH.
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
man_check=(--man=no)
command -v man >/dev/null && man_check=()
if out=$(MANPATH=$root$prefix/share/man systemd-analyze verify "${man_check[@]}" --root="$root" "${units[@]}" 2>&1) &&
   [[ -z $out ]]; then
  pass "systemd-analyze verify: ${units[*]} clean"
else
  fail "systemd-analyze verify: ${units[*]} clean"
  printf '%s\n' "$out" | sed 's/^/      | /'
fi

# score UNIT-FILE: "2.6 OK" from the last line of the report.
score() {
  systemd-analyze security --offline=yes --root="$root" "$1" 2>/dev/null |
    sed -nE 's/^→ Overall exposure level for .*: ([0-9.]+) ([A-Z]+).*$/\1 \2/p'
}
echo "   systemd-analyze security --offline=yes:"
for u in "${units[@]}"; do printf '     %-24s %s\n' "$u" "$(score "$root$unitdir/$u")"; done
nft_score=$(score "$nft")
check "Ternwatch-nft.service scores 2.6 or less (${nft_score:-no score})" \
  awk -v s="${nft_score%% *}" 'BEGIN { exit !(s != "" && s + 0 <= 2.6) }'

same=1
for key in ExecStart ExecStartPre ExecReload WorkingDirectory AssertPathExists KillSignal Restart; do
  [[ $(value "$nft" "$key") == "$(value "$iptables" "$key")" ]] || { same=0; echo "      differs: $key"; }
done
check "Ternwatch-nft.service starts, reloads and stops the installed daemon as Ternwatch.service does" test "$same" = 1
check_eq "... and the two cannot run at once" "Ternwatch.service" "$(value "$nft" Conflicts)"
bounding=$(value "$nft" CapabilityBoundingSet | tr ' ' '\n' | sort | tr '\n' ' ')
check_eq "its bounding set: the start's six capabilities" \
  "CAP_KILL CAP_NET_ADMIN CAP_NET_RAW CAP_SETGID CAP_SETPCAP CAP_SETUID " "$bounding"
check "no_new_privs, a strict read-only system with /var/log writable, the control socket's directory" \
  eval '[[ $(value "$nft" NoNewPrivileges) == yes && $(value "$nft" ProtectSystem) == strict &&
          $(value "$nft" ReadWritePaths) == /var/log && $(value "$nft" RuntimeDirectory) == Ternwatch ]]'
check_eq "socket families: unix, netlink, packet, inet" "AF_UNIX AF_NETLINK AF_PACKET AF_INET AF_INET6" \
  "$(value "$nft" RestrictAddressFamilies)"
tw_finish
