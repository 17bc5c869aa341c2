#!/usr/bin/env bash
# Installs the package built by scripts/package.sh on this machine (as root), checks what it put
# in place, removes it again and checks that nothing of it is left. The user's data folder
# (~/.velmdoc) is never touched by the package.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=${1:-$(ls -t build/release/velmdoc_*.deb | head -n1)}
[ -f "$deb" ] || { echo "package_test: no package; run scripts/package.sh first" >&2; exit 2; }
fail() { echo "package_test: $*" >&2; exit 1; }

files=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's#^\./#/#' | grep -v '/$')
apt-get install -y -qq "$(realpath "$deb")" >/dev/null || dpkg -i "$deb"

[ "$(command -v velmdoc)" = /usr/bin/velmdoc ] || fail "velmdoc is not on PATH"
velmdoc --version | grep -qx "Velmdoc 1.2.20" || fail "unexpected --version: $(velmdoc --version)"
[ -f /usr/share/applications/velmdoc.desktop ] || fail "desktop entry missing"
desktop-file-validate /usr/share/applications/velmdoc.desktop || fail "desktop entry invalid"
[ -f /usr/share/icons/hicolor/scalable/apps/velmdoc.svg ] || fail "SVG icon missing"
[ -f /usr/share/icons/hicolor/48x48/apps/velmdoc.png ] || fail "PNG icon missing"
[ -f /usr/share/metainfo/com.tollard.velmdoc.metainfo.xml ] || fail "AppStream metadata missing"
[ -f "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/velmdoc/velmdoc-gtk.so" ] ||
  fail "window module missing"

dpkg -r velmdoc >/dev/null
for f in $files; do
  [ -e "$f" ] && fail "left behind after removal: $f"
done
if dpkg-query -W -f='${Status}' velmdoc 2>/dev/null | grep -q "ok installed"; then
  fail "still installed"
fi
echo "package_test: install, checks and removal passed for $deb"
