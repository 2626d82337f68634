# shellcheck shell=bash
# Sourced by the scripts that run a fault tool (crash-campaign.sh,
# flaky-webhook.sh, hostile-recorder.sh): the flag errors they share and
# the build-then-run step. The sourcing script defines usage() and sets
# `name`, the prefix of its error messages.
# shellcheck disable=SC2154  # `name` comes from the sourcing script

# Refuses a flag that is the last argument, with no value after it.
needs_value() {
  if (($# < 2)); then
    echo "$name: $1 needs a value" >&2
    usage >&2
    exit 2
  fi
}

unknown_argument() {
  echo "$name: unknown argument '$1'" >&2
  usage >&2
  exit 2
}

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Moves to the top of the checkout, configures build/ and builds the fault
# tool `target`, which is then at build/tools/faults/`target`.
build_fault_tool() {
  cd "$(dirname "$0")/.." || exit
  configure_build build || exit
  cmake --build build --target "$1"
}
