#!/usr/bin/env bash
# Fetches the test corpus: real papers from Debian's TeX Live documentation packages, taking only
# the named sample PDFs out of the downloaded packages (nothing is installed), and our own small
# papers: tests/corpus/*.tex compiled with pdflatex, and one written by scripts/form_paper.py.
#   scripts/fetch_corpus.sh [DIR]     (default: $VELMDOC_CORPUS_DIR or ~/.cache/velmdoc-corpus)
set -euo pipefail

DIR="${1:-${VELMDOC_CORPUS_DIR:-$HOME/.cache/velmdoc-corpus}}"
mkdir -p "$DIR"
declare -A MEMBERS=(
  [texlive-publishers-doc]="acmart/samples/sample-sigconf.pdf elsarticle/elstest-5p.pdf aastex/sample631.pdf jmlr/pmlr-sample.pdf llncsconf/example/example_llncs_nocrop.pdf"
  [texlive-latex-base-doc]="amsmath/testmath.pdf"
)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for pkg in "${!MEMBERS[@]}"; do
  want=()
  for m in ${MEMBERS[$pkg]}; do
    [ -s "$DIR/$(basename "$m")" ] || want+=("./usr/share/doc/texlive-doc/latex/$m")
  done
  [ ${#want[@]} -eq 0 ] && continue
  (cd "$work" && apt-get download "$pkg" >/dev/null)
  deb="$(ls "$work"/"${pkg}"_*.deb)"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "${want[@]}"
  for m in "${want[@]}"; do cp "$work/$m" "$DIR/"; done
  rm -f "$deb"
done
# Our own small paper with text in a form XObject that two pages share.
python3 "$(dirname "$0")/form_paper.py" "$DIR/form-paper.pdf"
# Our own papers: two runs so that references and labels resolve.
SRC="$(cd "$(dirname "$0")/.." && pwd)/tests/corpus"
for tex in "$SRC"/*.tex; do
  name="$(basename "$tex" .tex)"
  for _ in 1 2; do
    pdflatex -interaction=nonstopmode -halt-on-error -output-directory "$work" "$tex" >/dev/null ||
      { echo "fetch_corpus: pdflatex failed on $tex (see $work/$name.log)" >&2; exit 1; }
  done
  cp "$work/$name.pdf" "$DIR/"
done
ls -1 "$DIR"/*.pdf
