# Reading the daemon's log from the shell tests and the benchmarks: the log
# texts they look for, written once as extended regular expressions, and the
# small readers built on them. Every line of the log starts with the
# "[time] " prefix; the *_RE texts below match the message after it.

# re_ip ADDRESS: ADDRESS with its dots escaped, for an ERE.
re_ip() { printf '%s' "${1//./\\.}"; }
# has_line FILE ERE: FILE has a line matching ERE (a missing FILE has none).
has_line() { grep -qE -- "$2" "$1" 2>/dev/null; }
# messages LOG: the log's messages without the "[time] " prefix.
messages() { sed -E 's/^\[[^]]*\] //' "$1"; }
# count_lines LOG ERE: how many lines of LOG match ERE (0 without LOG).
count_lines() { grep -cE -- "$2" "$1" 2>/dev/null || true; }
# sum_counts LOG MESSAGE-PREFIX: sum of the numbers in lines "PREFIX N ...",
# the count lines that each cover the time since the previous one.
sum_counts() {
  sed -nE "s/^\[[^]]*\] $2 ([0-9]+) .*/\1/p" "$1" | awk '{ s += $1 } END { printf "%d", s }'
}

TW_PREFIX_RE='^\[[^]]*\] '
TW_RUNNING_RE='Running\.\.\. Press'
TW_STARTED_RE='Max scan attempts before blocking'
TW_SCAN_RE='Scan detected on port'
TW_EXCEEDED_RE='exceeded scan limit'
TW_REDIRECTING_RE='Redirecting IP: '
TW_BLOCKING_RE='Blocking IP: '
TW_UNBLOCKING_RE='Unblocking IP: '
TW_UNBLOCK_TIME_RE=' will be unblocked at '
TW_NOT_LOGGED_RE='Not logged:'
TW_NOT_SEEN_RE='Not seen:'
TW_BLOCK_LIMIT_RE='Block limit reached:'
TW_FIREWALL_ERROR_RE='Error (blocking|redirecting) IP '

# scan_from_re SOURCE-ERE: a whole detection line from SOURCE-ERE (an
# escaped address or a pattern of addresses), prefix included.
scan_from_re() { printf '%s' "$TW_PREFIX_RE$TW_SCAN_RE [0-9]+ from $1\$"; }

# block_letters IP-ERE MAX MINUTES [stop] [SOURCE-ERE]: of the messages on
# standard input, one letter per line: D detected, E exceeded, R redirect,
# B block, A already blocked, W unblock time, U unblock, ? anything else.
# With "stop", nothing after the first U is read. SOURCE-ERE, when given, is
# the source in the detection lines where it differs from what is blocked
# (an IPv6 address, blocked as its prefix).
block_letters() {
  awk -v ip="$1" -v max="$2" -v min="$3" -v stop="${4:-}" -v src="${5:-$1}" '
    $0 ~ "^Scan detected on port [0-9]+ from " src "$" { printf "D"; next }
    $0 ~ "^IP " ip " exceeded scan limit \\(" max " attempts\\), blocking for " min " minutes$" { printf "E"; next }
    $0 ~ "^Redirecting IP: " ip " to port 9999 BANNER$" { printf "R"; next }
    $0 ~ "^Blocking IP: " ip "$" { printf "B"; next }
    $0 ~ "^IP " ip " is already blocked$" { printf "A"; next }
    $0 ~ "^IP " ip " will be unblocked at [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$" { printf "W"; next }
    $0 ~ "^Unblocking IP: " ip "$" { printf "U"; if (stop != "") exit; next }
    { printf "?" }'
}
