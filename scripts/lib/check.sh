# PASS/FAIL bookkeeping for the shell tests, sourced by each of them. Every
# check prints one "PASS: ..." or "FAIL: ..." line; tw_finish prints
# "N passed, M failed" and exits non-zero when anything failed. A test that
# cannot run here (not root, a tool missing) calls tw_skip, which exits 77:
# CTest reports it as skipped because each such test declares
# SKIP_RETURN_CODE 77.

# shellcheck source=wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

TW_PASSED=0
TW_FAILED=0

pass() { echo "PASS: $*"; TW_PASSED=$((TW_PASSED + 1)); }
fail() { echo "FAIL: $*"; TW_FAILED=$((TW_FAILED + 1)); }

# check DESCRIPTION COMMAND...: passes when COMMAND succeeds. A test that
# defines tw_on_fail has it called after each failed check (to show the
# output behind it).
check() {
  local what=$1
  shift
  if "$@"; then
    pass "$what"
  else
    fail "$what"
    if declare -F tw_on_fail >/dev/null; then tw_on_fail; fi
  fi
}

# check_eq DESCRIPTION EXPECTED ACTUAL: passes when the two texts are equal;
# a failure shows both.
check_eq() {
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1"
    printf '      expected: %s\n      actual:   %s\n' "${2//$'\n'/$'\n                '}" "${3//$'\n'/$'\n                '}"
  fi
}

# tw_skip REASON: this test cannot run on this machine.
tw_skip() {
  echo "SKIP: $*"
  exit 77
}

# tw_require_root / tw_require_tools TOOL...: skip unless the test can run.
tw_require_root() { [[ $(id -u) == 0 ]] || tw_skip "needs root"; }
tw_require_tools() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null || tw_skip "$t missing (scripts/install-deps installs it)"; done
}

# tw_reachable_copy PROGRAM DIR: installs PROGRAM into DIR (created, mode
# 755) with mode 755 and prints the copy's path. Tests that run one of the
# tree's programs as another user than root run such a copy: the build tree
# may sit inside a directory only root can search (any clone under /root
# does), and setpriv's own exec reaching the program there proves nothing
# about what the program itself can reach. DIR must lie where that user can
# search, such as a scratch directory of mode 755 under /tmp.
tw_reachable_copy() {
  mkdir -p "$2" && chmod 755 "$2" && install -m 755 "$1" "$2/" && echo "$2/${1##*/}"
}

tw_finish() {
  echo "$TW_PASSED passed, $TW_FAILED failed"
  ((TW_FAILED == 0))
  exit
}
