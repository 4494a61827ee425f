#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries the build made and the
# Node benchmark scripts under */bench/. Figures only; nothing here gates CI.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export MIXLOOM_ADDON_DIR="$root/$build/Release" MIXLOOM_FIXTURES="$root/$build/fixtures"
shopt -s nullglob
for binary in "$root/$build"/*/bench/*_bench; do
  echo "== $(basename "$binary")"
  "$binary"
done
for script in "$root"/*/bench/*.bench.mjs; do
  echo "== ${script#"$root"/}"
  node "$script"
done
