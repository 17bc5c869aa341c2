#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the front end's Vitest
# suite, the whole native suite under ASan+UBSan (dev preset) on a virtual display, the built-in
# engine's checks on a corpus of papers, the front end in Chromium, then the thread-heavy
# modules under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says how long it took, so a slow CI run shows where its time went.
step_start=$SECONDS
step() {
  echo "== step took $((SECONDS - step_start)) s, next: $1"
  step_start=$SECONDS
}

bash scripts/setup.sh
# Both sanitizer builds need several GB; say how much there is before a build runs out of it.
df -h . | tail -n 1 | awk '{print "disk free for the build: " $4 " of " $2}'

step "front-end tests"
(cd frontend && npm test)

step "ASan+UBSan build"
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"
step "native tests"
# A virtual display lets the GTK window tests run for real; without one they skip.
xvfb-run -a -s "-screen 0 1280x800x24" ctest --preset dev
step "engine corpus checks"
# The built-in engine on real papers (Debian's TeX Live samples, fetched once into
# ~/.cache/velmdoc-corpus) and our own, against the fake model service: qpdf, counts, fonts,
# words left, pixels outside the replaced boxes.
bash scripts/fetch_corpus.sh >/dev/null
corpus_out="$(mktemp -d)"
python3 scripts/corpus_check.py build/dev "${VELMDOC_CORPUS_DIR:-$HOME/.cache/velmdoc-corpus}" "$corpus_out" ||
  { rm -rf "$corpus_out"; exit 1; }
rm -rf "$corpus_out"
step "browser tests"
# The real front end in headless Chromium against the browser mode of the built executable.
(cd frontend && VELMDOC_BINARY="$PWD/../build/dev/velmdoc" VELMDOC_FAKE_ENGINE="$PWD/../build/dev/fakes/fake_engine" VELMDOC_FAKE_GATEWAY="$PWD/../build/dev/fakes/fake_gateway" VELMDOC_FAKE_AGENT="$PWD/../build/dev/fakes/fake_agent_service" VELMDOC_FAKE_MODEL_SERVICE="$PWD/../build/dev/fakes/fake_model_service" VELMDOC_FAKE_ZOTERO_NOTES="$PWD/../build/dev/fakes/fake_zotero_notes" VELMDOC_FAKE_CLI="$PWD/../build/dev/fakes/fake_cli" VELMDOC_FAKE_AGENT_MODEL="$PWD/../build/dev/fakes/fake_agent_model" npm run e2e)

step "TSan build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)" --target core_tests platform_tests pdftranslator_tests app_tests cliagent_tests agentservice_tests
step "TSan tests"
ctest --preset tsan
step "done"
