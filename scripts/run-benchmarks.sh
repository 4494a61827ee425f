#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries the build made and the
# Node benchmark scripts under */bench/. Figures only; nothing here gates CI.
#   scripts/run-benchmarks.sh [build folder, default build]
# The benchmarks find the build's outputs the way the tests do: the addons,
# the fixtures and the generated models of the build folder given here. A
# benchmark that fails is reported and the others still run; the script then
# exits non-zero, naming the ones that failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
if [ ! -d "$build/Release" ]; then
  echo "run-benchmarks: no build in $build (run make build first)" >&2
  exit 2
fi
export MIXLOOM_ADDON_DIR="$build/Release" MIXLOOM_FIXTURES="$build/fixtures" MIXLOOM_TEST_MODELS="$build/models"
shopt -s nullglob
failed=()
run() {
  local name="$1"
  shift
  echo "== $name"
  "$@"
  local status=$?
  if [ "$status" -ne 0 ]; then
    echo "!! $name failed (exit status $status)" >&2
    failed+=("$name")
  fi
}
for binary in "$build"/*/bench/*_bench; do
  run "${binary#"$build"/}" "$binary"
done
for script in "$root"/*/bench/*.bench.mjs; do
  run "${script#"$root"/}" node "$script"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-benchmarks: ${#failed[@]} failed: ${failed[*]}" >&2
  exit 1
fi
echo "run-benchmarks: all ran"
