#!/usr/bin/env bash
# Installs everything a fresh Debian machine lacks to build and test Velmdoc.
# Safe to run repeatedly: it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev libcpp-httplib-dev
  libssl-dev libzip-dev libfmt-dev
  # test archives are written byte by byte (deflate and CRC from zlib); the install benchmark
  # compares with unzip
  zlib1g-dev unzip
  python3 curl procps
  # checks the desktop entries written for launch at login and the file-manager actions
  desktop-file-utils
  # checks the Debian package that scripts/package.sh builds
  lintian
  # desktop shell: window, webview, tray; Xvfb and tools for the desktop smoke test
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth xdotool dbus-x11 fonts-noto-cjk
  # browser for end-to-end tests
  chromium
  # a real HTTP proxy for the smart transport tests
  tinyproxy
  # the built-in PDF engine: poppler (characters), qpdf (content streams), cairo and pango
  # (typesetting), harfbuzz (font subsets), SQLite (segment cache); the corpus checks use
  # poppler's and qpdf's tools, and pdflatex for our own corpus papers
  libpoppler-glib-dev libqpdf-dev libcairo2-dev libpango1.0-dev libfontconfig-dev
  libsqlite3-dev poppler-utils qpdf fonts-dejavu-core libharfbuzz-dev texlive-latex-base
)

# Node.js and npm build the web front end. The machines ship Node.js 20; Debian's own packages are
# only a fallback (Vite needs Node.js 20.19 or newer).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  APT_PACKAGES+=(nodejs npm)
fi

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end dependencies, exactly as package-lock.json records them; again only when missing or
# when the lock file changed since the last install.
FRONTEND_DIR="$(cd "$(dirname "$0")/.." && pwd)/frontend"
if [ ! -f "$FRONTEND_DIR/node_modules/.package-lock.json" ] ||
   [ "$FRONTEND_DIR/package-lock.json" -nt "$FRONTEND_DIR/node_modules/.package-lock.json" ]; then
  echo "setup: npm ci in frontend/"
  (cd "$FRONTEND_DIR" && npm ci --no-audit --no-fund)
fi
