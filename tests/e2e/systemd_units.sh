#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what lands there: the
# systemd units pass "systemd-analyze verify" against that root, they start
# the installed programs from the installed config directory, the daemon's
# unit keeps sudo usable, and the installed example configuration loads.
# Usage: systemd_units.sh BUILD-DIR. Prints "N passed, M failed".
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"
exec </dev/null

build=${1:?usage: systemd_units.sh BUILD-DIR}

for tool in cmake systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    fail "$tool is missing (scripts/install-deps installs it)"
    tw_finish
  fi
done

root=$(mktemp -d /run/tw-units.XXXXXX)
trap 'rm -rf "$root"' EXIT
# The installed ternbell runs as nobody below, from where it was installed.
chmod 755 "$root"

if DESTDIR=$root cmake --install "$build" >"$root.install.log" 2>&1; then
  pass "cmake --install into a scratch DESTDIR"
else
  fail "cmake --install into a scratch DESTDIR"
  sed 's/^/      | /' "$root.install.log" | tail -n 20
  rm -f "$root.install.log"
  tw_finish
fi
rm -f "$root.install.log"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
unitdir=$(cache TW_SYSTEMD_UNITDIR)
[[ $unitdir == /* ]] || unitdir=$prefix/$unitdir
tw_unit=$root$unitdir/Ternwatch.service
bell_unit=$root$unitdir/ternbell.service

# value UNIT KEY: the last value given for KEY (comments skipped).
value() { sed -nE "s/^$2=(.*)$/\1/p" "$1" | tail -n 1; }

if [[ -f $tw_unit && -f $bell_unit ]]; then
  pass "units installed to $unitdir"
else
  fail "units installed to $unitdir"
  find "$root" -type f | sed "s|^$root|      | |"
  tw_finish
fi

# verify resolves every dependency (network-online.target, sysinit.target
# and so on) under --root, so the distribution's own units go in too.
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
# verify also looks up each Documentation=man: page; MANPATH points it at
# the installed pages (without man on the machine, that check is left out).
man_check=(--man=no)
command -v man >/dev/null && man_check=()
if out=$(MANPATH=$root$prefix/share/man systemd-analyze verify "${man_check[@]}" --root="$root" \
           Ternwatch.service ternbell.service 2>&1) && [[ -z $out ]]; then
  pass "systemd-analyze verify: both units clean"
else
  fail "systemd-analyze verify: both units clean"
  printf '%s\n' "$out" | sed 's/^/      | /'
fi

exec_tw=$(value "$tw_unit" ExecStart)
workdir=$(value "$tw_unit" WorkingDirectory)
if [[ $exec_tw == "$prefix/"*"/Ternwatch" && -x $root$exec_tw &&
      -n $workdir && -f $root$workdir/config.yaml.example &&
      $(value "$tw_unit" AssertPathExists) == "$workdir/config.yaml" ]]; then
  pass "Ternwatch.service runs $exec_tw in $workdir, where config.yaml.example is installed"
else
  fail "Ternwatch.service runs the installed daemon in the config directory (ExecStart=$exec_tw, WorkingDirectory=$workdir)"
fi
if [[ $(value "$tw_unit" KillSignal) == SIGINT && $(value "$tw_unit" Restart) == on-failure &&
      $(value "$tw_unit" User) =~ ^(root|)$ && $(value "$tw_unit" After) == *network-online.target* ]]; then
  pass "Ternwatch.service: root, KillSignal=SIGINT, Restart=on-failure, after network-online.target"
else
  fail "Ternwatch.service: root, KillSignal=SIGINT, Restart=on-failure, after network-online.target"
fi
if [[ $(value "$tw_unit" ExecReload) == "$exec_tw --reload" ]]; then
  pass "Ternwatch.service: systemctl reload asks the daemon through its control socket"
else
  fail "Ternwatch.service: ExecReload=$exec_tw --reload (got: $(value "$tw_unit" ExecReload))"
fi
# sudo refuses to run under the no-new-privileges flag; these keys set it.
nnp=$(grep -oE '^(NoNewPrivileges|PrivateDevices|DynamicUser|LockPersonality|MemoryDenyWriteExecute|ProtectClock|ProtectHostname|ProtectKernelLogs|ProtectKernelModules|ProtectKernelTunables|RestrictAddressFamilies|RestrictNamespaces|RestrictRealtime|RestrictSUIDSGID|SystemCallArchitectures|SystemCallFilter|SystemCallLog)=' "$tw_unit" | tr '\n' ' ')
if [[ -z $nnp ]]; then
  pass "Ternwatch.service sets nothing that brings in no-new-privileges (sudo keeps working)"
else
  fail "Ternwatch.service sets options that bring in no-new-privileges: $nnp"
fi

exec_bell=$(value "$bell_unit" ExecStart)
if [[ $exec_bell == "$prefix/"*"/ternbell" && -x $root$exec_bell && $(value "$bell_unit" DynamicUser) == yes &&
      $(value "$bell_unit" RestrictAddressFamilies) == "AF_INET AF_INET6" ]]; then
  pass "ternbell.service runs $exec_bell as a dynamic user, inet sockets only"
else
  fail "ternbell.service runs the installed ternbell as a dynamic user (ExecStart=$exec_bell)"
fi

# The installed example loads as it stands: run the installed daemon on it
# with only the device, the log path and the control socket changed (an
# installed daemon on this machine may hold the default socket and log). A
# device that does not exist ends the run right after the configuration
# block, before any packet or firewall command; it runs in a namespace of
# its own all the same.
ns=tw-units-$$
if [[ $(id -u) -eq 0 ]] && ip netns add "$ns"; then
  trap 'ip netns del "$ns" 2>/dev/null; rm -rf "$root"' EXIT
  run=$root/run
  mkdir -p "$run"
  sed -e "s|^device: .*|device: twnodev$$|" -e "s|^\( *filePath:\).*|\1 $run/tw.log|" \
    -e "s|^controlSocket:.*|controlSocket: $run/control.sock|" \
    "$root$workdir/config.yaml.example" >"$run/config.yaml"
  own=$("$root$exec_tw" --check-config "$run/config.yaml" 2>&1)
  if [[ $own == *"Control socket: $run/control.sock"* ]] && grep -qx "  filePath: $run/tw.log" "$run/config.yaml"; then
    pass "the run of the example uses a socket and a log of its own"
  else
    fail "the run of the example uses a socket and a log of its own"
    printf '%s\n' "$own" | sed 's/^/      | /'
  fi
  (cd "$run" && timeout 10 ip netns exec "$ns" "$root$exec_tw") >"$run/out" 2>&1 </dev/null
  status=$?
  if [[ $status -eq 1 ]] && grep -q "Max scan attempts before blocking: " "$run/tw.log" 2>/dev/null &&
     grep -q "Sniffer error: error opening device twnodev$$" "$run/tw.log"; then
    pass "the installed config.yaml.example loads (configuration block logged)"
  else
    fail "the installed config.yaml.example loads (status $status)"
    cat "$run/out" "$run/tw.log" 2>/dev/null | sed 's/^/      | /' | head -n 20
  fi
fi

# What ternbell.service takes away, short of the system call filter: run the
# installed ternbell as an unprivileged user with no capabilities at all and
# the no-new-privileges flag, in its own namespace, and fetch the banner.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null && command -v socat >/dev/null &&
   ip netns exec "$ns" true 2>/dev/null; then
  ip -n "$ns" link set lo up
  ip netns exec "$ns" setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
    --inh-caps=-all --bounding-set=-all "$root$exec_bell" >"$root/bell.out" 2>&1 </dev/null &
  bell=$!
  got=
  for ((i = 0; i < 50; i++)); do
    got=$(ip netns exec "$ns" timeout 3 socat -u TCP:127.0.0.1:9999 STDOUT 2>/dev/null | od -An -c | tr -s ' \n' ' ')
    [[ -n $got ]] && break
    sleep 0.1
  done
  kill "$bell" 2>/dev/null
  wait "$bell" 2>/dev/null
  want=$(od -An -c "$(dirname "$0")/../../banner/banner.txt" | tr -s ' \n' ' ')
  if [[ -n $got && $got == "$want" ]]; then
    pass "ternbell serves the banner as user nobody with no capabilities and no-new-privileges"
  else
    fail "ternbell serves the banner as user nobody with no capabilities and no-new-privileges"
    sed 's/^/      | /' "$root/bell.out"
  fi
fi

tw_finish
