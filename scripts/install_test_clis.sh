#!/usr/bin/env bash
# Installs the real codex and Claude Code command-line agents into a folder of the build tree
# (never globally) for the tests that check our arguments against them. Cached: nothing is
# fetched when the pinned versions are already there.
#   install_test_clis.sh [--allow-offline] DIR
# With --allow-offline a failed install is reported and the script still succeeds: the tests
# that need the CLIs then skip and say why.
set -euo pipefail
allow_offline=0
if [[ ${1:-} == --allow-offline ]]; then
  allow_offline=1
  shift
fi
dir=${1:?usage: install_test_clis.sh [--allow-offline] DIR}
codex_version=0.177.3
claude_version=2.1.349
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stamp="$dir/installed-$codex_version-$claude_version"
if [[ -f "$stamp" && -x "$dir/node_modules/.bin/codex" && -x "$dir/node_modules/.bin/claude" ]]; then
  exit 0
fi
rm -f "$dir"/installed-*
if (cd "$dir" && DISABLE_AUTOUPDATER=1 npm install --no-audit --no-fund --no-save --prefix "$dir" \
    "@openai/codex@$codex_version" "@anthropic-ai/claude-code@$claude_version" \
    >"$dir/npm-install.log" 2>&1); then
  touch "$stamp"
  exit 0
fi
echo "install_test_clis: npm install failed (see $dir/npm-install.log)" >&2
rm -rf "$dir/node_modules"
[[ $allow_offline == 1 ]]
