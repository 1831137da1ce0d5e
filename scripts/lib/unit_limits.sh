# What a plain shell can apply of a systemd unit's restrictions, sourced by
# scripts/run-host and the tests that run the daemon as that unit would:
# the capability bounding set the unit names and the no-new-privileges flag,
# through setpriv. The unit file stays the one place the list is written.
#
#   tw_unit_setpriv UNIT-FILE   sets TW_UNIT_SETPRIV to the setpriv command
#                               line (run the program after it); returns 1
#                               when the unit names no bounding set

TW_UNIT_SETPRIV=()

tw_unit_setpriv() {
  local caps bounding=-all cap
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$1" | tail -n 1)
  [[ -n $caps ]] || return 1
  for cap in $caps; do
    cap=${cap#CAP_}
    bounding+=",+${cap,,}"
  done
  TW_UNIT_SETPRIV=(setpriv "--bounding-set=$bounding" --inh-caps=-all --ambient-caps=-all)
  if [[ $(sed -n 's/^NoNewPrivileges=//p' "$1" | tail -n 1) == yes ]]; then
    TW_UNIT_SETPRIV+=(--no-new-privs)
  fi
}
