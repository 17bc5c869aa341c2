#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs Velmdoc with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target velmdoc >&2
exec ./build/release/velmdoc "$@"
