#!/usr/bin/env bash
# Black-box tests of Ternwatch's command line: --version, --help, usage
# errors and --check-config, each with its streams and exit status. When
# run as root, every case runs as user nobody: none of them may need root.
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"
tw_on_fail() { for f in out err; do sed "s/^/      $f | /" "$scratch/$f"; done; }
exec </dev/null

bin=${TW_BIN_DIR:?}/Ternwatch
scratch=$(mktemp -d /tmp/tw-cli.XXXXXX)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

as_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --bounding-set=-all)
fi

# run <dir> <args...>: runs the binary in <dir>; leaves out, err and status.
run() {
  local dir=$1
  shift
  (cd "$dir" && timeout 10 "${as_user[@]}" "$bin" "$@") >"$scratch/out" 2>"$scratch/err"
  status=$?
}
is_status() { [[ $status -eq $1 ]]; }
is_empty() { [[ ! -s $1 ]]; }
is_text() { [[ $(cat "$1") == "$2" ]]; }

run "$scratch" --version
check "--version: one line with the version, status 0" \
  eval 'is_status 0 && is_empty "$scratch/err" && grep -qxE "Ternwatch [0-9]+\.[0-9]+\.[0-9]+" "$scratch/out" && [[ $(wc -l <"$scratch/out") -eq 1 ]]'

run "$scratch" --help
check "--help: usage and every option on standard output, status 0" \
  eval 'is_status 0 && is_empty "$scratch/err" && head -n 1 "$scratch/out" | grep -q "^usage: Ternwatch " &&
        grep -q -- "--check-config \[FILE\]" "$scratch/out" && grep -q -- "--version" "$scratch/out"'

usage=$(cd "$scratch" && "$bin" --help | head -n 1)
for args in "--bogus" "-x" "--check-config a b" "--version extra" "config.yaml"; do
  # shellcheck disable=SC2086 # the words are the arguments
  run "$scratch" $args
  check "'$args': the one-line usage on standard error, status 2" \
    eval 'is_status 2 && is_empty "$scratch/out" && is_text "$scratch/err" "$usage"'
done

# --- --check-config on a valid file. The device does not exist and the log
# directory may not be created: neither is touched.
d=$scratch/valid && mkdir -p "$d" && chmod 755 "$d"
cat >"$d/config.yaml" <<YAML
blockDuration: 90s
maxScanAttempts: 7
device: twnosuchdev0
logging:
  filePath: $d/logs/Ternwatch.log
ignoredPorts: [443, 22]
whitelistedIPs: [198.51.100.10, 10.0.0.1]
YAML
chmod 644 "$d/config.yaml"
want='Starting port scan detection
Configuration:
  Device: twnosuchdev0
  Ignored ports: [22 443]
  Whitelisted IPs: [10.0.0.1 198.51.100.10]
  Block duration: 2 minutes
  Max scan attempts before blocking: 7'
run "$d" --check-config
check "--check-config (default ./config.yaml): the configuration block, status 0" \
  eval 'is_status 0 && is_empty "$scratch/err" && is_text "$scratch/out" "$want"'
check "--check-config creates no log file or directory" eval '[[ ! -e $d/logs ]]'
run "$scratch" --check-config "$d/config.yaml"
check "--check-config FILE reads that file" eval 'is_status 0 && is_text "$scratch/out" "$want"'

# --- the settings beyond the block: listed after it when not defaults; the
# fleet's password file is named, and its content never read nor printed.
f=$scratch/fleet && mkdir -p "$f" && chmod 755 "$f"
printf 'not-printed-8d1f\n' >"$f/redis.pass"
chmod 600 "$f/redis.pass"
cat >"$f/config.yaml" <<YAML
blockDuration: 90s
maxScanAttempts: 7
device: twnosuchdev0
captureUser: twreader
fleet:
  redis: 198.51.100.1:6379
  passwordFile: $f/redis.pass
  maxHosts: 3
YAML
chmod 644 "$f/config.yaml"
block='Starting port scan detection
Configuration:
  Device: twnosuchdev0
  Ignored ports: []
  Whitelisted IPs: []
  Block duration: 2 minutes
  Max scan attempts before blocking: 7'
run "$f" --check-config
check "--check-config lists the fleet after the block, the password file by name only" \
  eval 'is_status 0 && is_empty "$scratch/err" &&
        [[ $(head -n 7 "$scratch/out") == "$block" ]] &&
        grep -qx "  Capture user: twreader" "$scratch/out" &&
        grep -qx "  Fleet password file: $f/redis.pass" "$scratch/out" &&
        grep -qx "  Fleet-wide blocking above 3 hosts" "$scratch/out" &&
        ! grep -q "not-printed-8d1f" "$scratch/out"'

# --- invalid files: status 1 and the daemon's exact error text.
b=$scratch/bad && mkdir -p "$b" && chmod 755 "$b"
printf 'blockDuration: 30\n' >"$b/config.yaml"
chmod 644 "$b/config.yaml"
run "$b" --check-config
check "--check-config on a bad duration: the exact configuration error, status 1" \
  eval 'is_status 1 && is_empty "$scratch/out" &&
        is_text "$scratch/err" "Configuration error: invalid blockDuration format: time: missing unit in duration \"30\""'
run "$scratch" --check-config
check "--check-config with no ./config.yaml: the read error, status 1" \
  eval 'is_status 1 && is_empty "$scratch/out" &&
        grep -qx "Configuration error: failed to read config file: .*config\.yaml.*" "$scratch/err"'
printf 'blockDuration: 1m\nmaxScanAttempts: many\nlogging: 3\n' >"$b/two.yaml"
chmod 644 "$b/two.yaml"
run "$b" --check-config two.yaml
check "--check-config reports every value error at once" \
  eval 'is_status 1 && grep -q "^Configuration error: failed to parse config: " "$scratch/err" &&
        grep -q "maxScanAttempts" "$scratch/err" && grep -q "logging" "$scratch/err"'

tw_finish
