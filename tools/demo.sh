#!/usr/bin/env bash
# Generates a sample measured run of 8 processes in a scratch folder, merges it
# and shows a summary of the merged trace. Usage: tools/demo.sh [build-dir]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tvx_demo.XXXXXX")"
cd "$scratch"
"$build/tvx_gen" --processes 8 --events 20000 --prefix sample --seed 1
TVX_VERBOSE=0 TVX_FILE_PREFIX=merged "$build/tvx_merge" 8 sample
"$build/tvx_dump" --summary merged.tvx
echo "Merged trace: $scratch/merged.tvx"
