#!/usr/bin/env bash
# Long fuzzing runs of the JSON reader and the URL parser, side by side.
#   scripts/fuzz.sh [--hours H]          (default 1; fractions are fine)
# Each target starts from the seed corpus in the repo (fuzz/corpus/<name>,
# never written to) plus the corpus kept outside the repo in
# ${TAVESK_FUZZ_DIR:-$HOME/.cache/tavesk-fuzz}/<target>; at the end the new
# interesting inputs are merged into that outside corpus. Crashing inputs
# land in ${TAVESK_FUZZ_DIR}/artifacts. Copy an input worth keeping into
# fuzz/corpus/<name> by hand.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/fuzz.sh [--hours H]

Fuzzes the JSON reader and the URL parser side by side for H hours
(default 1; fractions are fine), built with clang in build-fuzz/. Each
starts from the seed corpus fuzz/corpus/<name> (never written to) and the
corpus kept in ${TAVESK_FUZZ_DIR:-$HOME/.cache/tavesk-fuzz}, into which the
new interesting inputs are merged at the end; crashing inputs land in its
artifacts/ folder. Exits non-zero when a target crashed.

  --hours H     how long to run
  -h, --help    show this text
EOF
}
hours=1
while (($#)); do
  case "$1" in
    --hours=*) hours=${1#*=}; shift ;;
    --hours)
      if (($# < 2)); then echo "fuzz: --hours needs a value" >&2; usage >&2; exit 2; fi
      hours=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "fuzz: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if ! [[ $hours =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "fuzz: --hours takes a number of hours, not '$hours'" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
seconds=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
out=${TAVESK_FUZZ_DIR:-$HOME/.cache/tavesk-fuzz}
mkdir -p "$out/artifacts"

configure_build build-fuzz
cmake --build build-fuzz --target json_fuzz url_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in json url; do
  mkdir -p "$out/${t}_fuzz" "$work/$t"
  build-fuzz/plugins/internal/platform/${t}_fuzz -max_total_time="$seconds" \
    -artifact_prefix="$out/artifacts/${t}-" -print_final_stats=1 \
    "$work/$t" "$out/${t}_fuzz" "fuzz/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in json url; do
  echo "== ${t}_fuzz"
  tail -n 12 "$work/$t.log"
  build-fuzz/plugins/internal/platform/${t}_fuzz -merge=1 \
    "$out/${t}_fuzz" "$work/$t" >/dev/null 2>&1 || status=1
  echo "corpus: $(ls "$out/${t}_fuzz" | wc -l) inputs in $out/${t}_fuzz"
done
exit $status
