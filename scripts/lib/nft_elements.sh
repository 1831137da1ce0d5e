# The kernel's own view of one element of the daemon's drop set, for the
# tests that check how long a block lasts there. Sourced; needs nft and
# python3.

# tw_drop_timeout NS ADDR: the timeout, in whole seconds, that the drop
# element of ADDR was given in namespace NS, as the kernel reports it;
# "absent" when the set has no such element, "none" for one without a
# timeout.
tw_drop_timeout() {
  ip netns exec "$1" nft -j list set ip ternwatch dropped 2>/dev/null | python3 -c '
import json, sys
want = sys.argv[1]
try:
    doc = json.load(sys.stdin)
except ValueError:
    doc = {}
for item in doc.get("nftables", []):
    for e in item.get("set", {}).get("elem", []):
        if isinstance(e, dict) and isinstance(e.get("elem"), dict):
            if e["elem"].get("val") == want:
                print(e["elem"].get("timeout", "none"))
                sys.exit(0)
        elif e == want:
            print("none")
            sys.exit(0)
print("absent")
' "$2"
}

# tw_near WANT GOT SLACK: GOT is a number within SLACK of WANT.
tw_near() {
  [[ $2 =~ ^[0-9]+$ ]] && (($2 >= $1 - $3 && $2 <= $1 + $3))
}
