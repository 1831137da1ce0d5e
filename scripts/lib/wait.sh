# Waiting on a condition with a deadline, sourced by the shell tests (through
# scripts/lib/check.sh) and the benchmarks (through scripts/lib/bench.sh).

# tw_wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails once SECONDS have passed without it.
tw_wait_for() {
  local deadline
  deadline=$(awk -v n="$(date +%s.%N)" -v s="$1" 'BEGIN { printf "%.3f", n + s }')
  shift
  until "$@"; do
    awk -v n="$(date +%s.%N)" -v d="$deadline" 'BEGIN { exit !(n > d) }' && return 1
    sleep 0.1
  done
}
