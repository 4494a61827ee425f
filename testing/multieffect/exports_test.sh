#!/bin/bash
# The stand-in bundles' dynamic symbols as nm sees them: the factory entry
# exported unmangled from the bundle, absent from the one built without it,
# and nothing of C++ leaking out of either.
set -euo pipefail
with_entry="$1"
without_entry="$2"

symbols() { nm -D --defined-only "$1" | awk '$2 == "T" { print $3 }'; }

entry_symbols=$(symbols "$with_entry")
grep -qx 'GetPluginFactory_kmup' <<<"$entry_symbols" || { echo "no unmangled GetPluginFactory_kmup in $with_entry"; exit 1; }
if symbols "$without_entry" | grep -q 'GetPluginFactory'; then
  echo "$without_entry exports a factory entry"
  exit 1
fi
for file in "$with_entry" "$without_entry"; do
  if symbols "$file" | grep -q '^_Z'; then
    echo "$file exports C++ symbols:"
    symbols "$file" | grep '^_Z'
    exit 1
  fi
done
echo "ok"
