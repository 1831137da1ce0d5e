#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and reads both installed
# programs with readelf: position-independent, full RELRO (read-only
# relocations, immediate binding), a non-executable stack, the stack
# protector and, on optimised builds, fortified libc calls. Flags that
# leave no mark readelf can see (stack-clash probes, format-security, CET
# on a distribution whose start files lack the CET note) are checked on
# every compile command of the build instead.
# Usage: hardening.sh BUILD-DIR FORTIFY(0|1). Prints "N passed, M failed".
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"
exec </dev/null

build=${1:?usage: hardening.sh BUILD-DIR FORTIFY}
fortify=${2:?usage: hardening.sh BUILD-DIR FORTIFY}

for tool in readelf objdump python3; do
  if ! command -v "$tool" >/dev/null; then
    check "$tool is installed" false
    tw_finish
  fi
done

root=$(mktemp -d /tmp/tw-harden.XXXXXX)
trap 'rm -rf "$root"' EXIT
if ! DESTDIR=$root cmake --install "$build" >"$root/install.log" 2>&1; then
  check "cmake --install into a scratch DESTDIR" false
  sed 's/^/      | /' "$root/install.log" | tail -n 20
  tw_finish
fi

for name in Ternwatch ternbell; do
  bin=$(find "$root" -type f -name "$name" -perm -u+x | head -n 1)
  if [[ -z $bin ]]; then
    check "$name is installed" false
    continue
  fi
  header=$(readelf -hW "$bin")
  dynamic=$(readelf -dW "$bin")
  segments=$(readelf -lW "$bin")
  symbols=$(readelf --dyn-syms -W "$bin")
  check "$name: position-independent executable" \
    eval 'grep -q "Type: *DYN" <<<"$header" && grep -qE "FLAGS_1.*\bPIE\b" <<<"$dynamic"'
  check "$name: RELRO segment" grep -q GNU_RELRO <<<"$segments"
  check "$name: immediate binding (BIND_NOW)" \
    eval 'grep -qE "\(FLAGS\).*\bBIND_NOW\b" <<<"$dynamic" && grep -qE "FLAGS_1.*\bNOW\b" <<<"$dynamic"'
  check "$name: non-executable stack" \
    eval 'grep -E "GNU_STACK" <<<"$segments" | grep -qvE "RWE *0x"'
  check "$name: stack protector (__stack_chk_fail)" grep -qw __stack_chk_fail <<<"$symbols"
  if ((fortify)); then
    check "$name: _FORTIFY_SOURCE (fortified *_chk calls)" grep -qE '\b__[a-z0-9_]+_chk\b' <<<"$symbols"
  fi
  if [[ $(uname -m) == x86_64 ]]; then
    # -fcf-protection puts an end-branch marker at every indirect-call target.
    check "$name: control-flow protection (endbr64 at main)" \
      eval 'objdump -d --no-show-raw-insn "$bin" | grep -A1 "<main>:" | grep -q endbr64'
  fi
done

# Every translation unit of the build carries the compile-time flags.
check "every compile command has the hardening flags" python3 - "$build/compile_commands.json" "$fortify" <<'PY'
import json, platform, sys
commands = json.load(open(sys.argv[1]))
want = ["-fstack-protector-strong", "-fstack-clash-protection", "-Werror=format-security"]
if platform.machine() == "x86_64":
    want.append("-fcf-protection")
if sys.argv[2] == "1":
    want.append("-D_FORTIFY_SOURCE=2")
bad = [(c["file"], [w for w in want if w not in c.get("command", " ".join(c.get("arguments", [])))])
       for c in commands]
bad = [b for b in bad if b[1]]
for file, missing in bad[:10]:
    print("      |", file, "lacks", " ".join(missing))
sys.exit(1 if bad or not commands else 0)
PY

tw_finish
