#!/usr/bin/env bash
# Builds the release binary and the Debian package (CPack), then checks it with lintian.
# The package lands in build/release/velmdoc_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release --target velmdoc
(cd build/release && cpack -G DEB)
deb=$(ls -t build/release/velmdoc_*.deb | head -n1)
echo "package: $deb"
if command -v lintian >/dev/null 2>&1; then
  # No overrides are needed: errors and warnings fail the build.
  lintian --allow-root --fail-on error,warning "$deb"
fi
