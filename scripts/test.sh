#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the whole suite under ASan+UBSan (dev preset), then the thread-heavy modules under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"
ctest --preset dev

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)" --target core_tests platform_tests pdftranslator_tests
ctest --preset tsan
