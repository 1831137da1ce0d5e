# The opening every network-namespace test script shares, sourced first as
#   source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
# It sets strict mode, reads nothing from standard input, loads check.sh
# and netns.sh, and skips the test (77) unless it runs as root. It sets
#   here    the test script's own directory
#   src     the source tree (TW_SOURCE_DIR, or two levels above `here`)
#   bin     the directory of the built programs (TW_BIN_DIR, or src/build/bin)
set -uo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
src=${TW_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
bin=${TW_BIN_DIR:-$src/build/bin}
# shellcheck source=check.sh
source "$src/scripts/lib/check.sh"
# shellcheck source=netns.sh
source "$src/scripts/lib/netns.sh"

tw_require_root
