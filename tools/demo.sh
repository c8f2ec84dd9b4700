#!/usr/bin/env bash
# Generates a sample measured run of 8 processes in a scratch folder, merges it,
# shows a summary of the merged trace and exports it for a trace viewer and as
# a timeline picture. Usage: tools/demo.sh [build-dir]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tvx_demo.XXXXXX")"
cd "$scratch"
"$build/tvx_gen" --processes 8 --events 20000 --prefix sample --seed 1
TVX_VERBOSE=0 TVX_FILE_PREFIX=merged "$build/tvx_merge" 8 sample
"$build/tvx_dump" --summary merged.tvx
"$build/tvx_export" merged.tvx merged.json.gz
# The picture of the first millisecond, where single regions can be told apart.
"$build/tvx_export" --to 0.001 merged.tvx merged.svg
echo "Merged trace: $scratch/merged.tvx"
echo "For the Perfetto UI (ui.perfetto.dev) or chrome://tracing: $scratch/merged.json.gz"
echo "Timeline picture of the first millisecond: $scratch/merged.svg"
