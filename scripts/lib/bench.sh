# The parts every live benchmark in bench/ repeats: its scenario list, its
# preflight, its scratch directory, the daemon's config.yaml, the summary
# lines of tcpreplay and tcpdump, and the small arithmetic and table its
# figures are printed with. Sourced by the bench scripts (after
# scripts/lib/netns.sh where they build namespaces); brings in the daemon's
# log texts (daemon_log.sh) and tw_wait_for (wait.sh).

BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=daemon_log.sh
source "$BENCH_LIB_DIR/daemon_log.sh"
# shellcheck source=wait.sh
source "$BENCH_LIB_DIR/wait.sh"

say() { echo "$*" >&2; }

# bench_scenarios ALL... -- ASKED...: sets scenarios to ASKED (ALL when
# none is asked for); ends the bench with status 2 on an unknown one.
bench_scenarios() {
  local all=() s
  while (($#)) && [[ $1 != -- ]]; do all+=("$1"); shift; done
  shift
  scenarios=("$@")
  ((${#scenarios[@]})) || scenarios=("${all[@]}")
  for s in "${scenarios[@]}"; do
    [[ " ${all[*]} " == *" $s "* ]] || { echo "unknown scenario $s (one of: ${all[*]})" >&2; exit 2; }
  done
}

# bench_preflight BIN_DIR "PROGRAM..." TOOL...: ends the bench unless it
# runs as root with every TOOL on PATH and every PROGRAM built in BIN_DIR.
bench_preflight() {
  local dir=$1 programs=$2 tool b
  shift 2
  [[ $(id -u) == 0 ]] || { echo "needs root (network namespaces, firewall rules)" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps)" >&2; exit 1; }
  done
  for b in $programs; do
    [[ -x $dir/$b ]] || { echo "missing $dir/$b (build it first)" >&2; exit 1; }
  done
}

# bench_scratch NAME: sets work to a fresh directory /run/NAME.* of mode
# 755 (under /run: the daemon refuses a control socket below a directory
# others may write, /tmp included). bench_cleanup, for the EXIT trap,
# removes the namespaces and the directory (KEEP=1 keeps the directory).
bench_scratch() {
  work=$(mktemp -d "/run/$1.XXXXXX") && chmod 755 "$work"
}
bench_cleanup() {
  tw_world_down
  if [[ ${KEEP:-0} == 1 ]]; then echo "scratch directory kept: $work"; else rm -rf "$work"; fi
}

# bench_world_up NAME: the two namespaces of scripts/lib/netns.sh, with no
# IPv6 on either (no router solicitations on the link during a run).
bench_world_up() {
  tw_world_up "$1" || return 1
  local ns
  for ns in "$TW_NS_DEF" "$TW_NS_ATT"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done
}

# bench_config FILE DEVICE DIR LOG BLOCK MAX [LINE...]: the daemon's
# config.yaml for a bench run: blockDuration BLOCK, maxScanAttempts MAX,
# capture on DEVICE, the control socket in DIR, the log at LOG (4 GiB
# before it rotates), then each LINE as given (an indented LINE right after
# the logging mapping belongs to it).
bench_config() {
  local file=$1
  cat >"$file" <<YAML
blockDuration: $5
maxScanAttempts: $6
device: $2
controlSocket: $3/control.sock
logging:
  filePath: $4
  maxSizeMB: 4096
YAML
  shift 6
  (($#)) && printf '%s\n' "$@" >>"$file"
  return 0
}

# replay_sent FILE: the packets tcpreplay's summary in FILE says it sent.
replay_sent() { awk '/Actual:/ { print $2; exit }' "$1"; }
# tcpdump_captured FILE / tcpdump_dropped FILE: the counts tcpdump's closing
# summary (its standard error, in FILE) gives.
tcpdump_captured() { awk '/packets captured/ { print $1 }' "$1"; }
tcpdump_dropped() { awk '/dropped by kernel/ { print $1 }' "$1"; }

calc() { awk "BEGIN { printf \"%s\", ($1) }"; }
fix() { awk -v x="$1" -v d="${2:-3}" 'BEGIN { printf "%.*f", d, x }'; }
yes_no() { if awk "BEGIN { exit !($1) }"; then echo yes; else echo no; fi; }

# print_table HEADER ROW...: rows of '|'-separated cells as an aligned
# Markdown table.
print_table() {
  printf '%s\n' "$@" | awk -F'|' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } if (NF > n) n = NF; rows = NR }
  END {
    for (r = 1; r <= rows; r++) {
      line = "|"
      for (i = 1; i <= n; i++) line = line sprintf(" %-*s |", w[i], cell[r, i])
      print line
      if (r == 1) { line = "|"; for (i = 1; i <= n; i++) { d = ""; for (j = 0; j < w[i] + 2; j++) d = d "-"; line = line d "|" } print line }
    }
  }'
}
