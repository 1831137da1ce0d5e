#!/usr/bin/env bash
# The sets backend's probe with and without the drop set's dump running
# beside it, with BLOCKS (20000) elements in the daemon's table, in a
# network namespace of this script's own.
#   bench/nft_dump_beside.sh [BIN_DIR]   env: BLOCKS (20000), SECONDS_EACH (3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$here/../build/bin}}" && pwd)
blocks=${BLOCKS:-20000}
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
ns=tw-ndb-$$
work=$(mktemp -d /tmp/tw-ndb.XXXXXX)
cleanup() { ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
ip netns add "$ns"
def() { ip netns exec "$ns" "$@"; }
def "$bin/enforce_nft_driver" declare >/dev/null
{ printf 'add element ip ternwatch dropped {'
  awk -v n="$blocks" 'BEGIN { for (i = 1; i <= n; i++) printf "%s10.%d.%d.%d timeout 1h", (i > 1 ? ", " : " "), int(i / 65536) % 256, int(i / 256) % 256, i % 256 }'
  echo ' }'; } >"$work/fill"
def nft -f "$work/fill"
def "$bin/nft_dump_beside" "${SECONDS_EACH:-3}"
