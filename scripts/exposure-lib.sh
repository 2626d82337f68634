# shellcheck shell=bash
# Sourced by package-check.sh (the unit file, offline) and systemd-check.sh
# (a running instance): the one bound on the unit's security exposure.

max_exposure=1.5

# exposure_check FILE: reads the overall exposure level from the output of
# systemd-analyze security in FILE and prints it; false, with the reason on
# standard error, when there is none or it is above max_exposure.
exposure_check() {
  local exposure
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$1")
  if [[ -z $exposure ]]; then
    echo "no exposure level from systemd-analyze security: $(tail -n 3 "$1")" >&2
    return 1
  fi
  echo "$exposure"
  awk -v e="$exposure" -v max="$max_exposure" 'BEGIN { exit !(e <= max) }' ||
    { echo "exposure $exposure is above $max_exposure" >&2; return 1; }
}
