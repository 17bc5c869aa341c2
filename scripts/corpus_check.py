#!/usr/bin/env python3
"""Runs velmdoc-engine over the corpus against the fake model service and checks every output.

  scripts/corpus_check.py BUILD_DIR CORPUS_DIR [OUT_DIR]

Per document: qpdf --check clean; page and image counts kept; every font that the translation
added is embedded with a ToUnicode map; pdftotext of the translated PDF holds no three-word run of
any replaced paragraph; rendered pages differ from the source only inside the replaced boxes;
the mathematical symbols of the source are still there; the share of the source's words left
untranslated outside the blocks kept on purpose stays under a bound per paper (WORDS_LEFT_BOUND).
Prints one line per check.

Kept on purpose, so not counted as left: running headers and footers, line numbers, references
(names, titles and venues are cited as published), code, table cells (translated only on request),
the inline formulas inside replaced blocks, and the operator names of display formulas (sin,
det, lim...). Other words in a display formula are counted: the check cannot tell a formula's
"since" from a sentence the layout took for a formula, which is the fault it is for; the bounds
leave room for the few real ones.
"""
import json, os, re, shutil, socket, subprocess, sys, tempfile, time, urllib.request

def run(*args):
    return subprocess.run(args, capture_output=True, text=True)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def post(url, body, timeout=1800):
    req = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())

def wait_health(url, bound=60):
    end = time.time() + bound
    while time.time() < end:
        try:
            with urllib.request.urlopen(url + "/health", timeout=1) as r:
                if r.status == 200:
                    return True
        except OSError:
            time.sleep(0.1)
    return False

def pages(pdf):
    return int(re.search(r"Pages:\s+(\d+)", run("pdfinfo", pdf).stdout).group(1))

def images(pdf):
    return len(run("pdfimages", "-list", pdf).stdout.splitlines()[2:])

def fonts(pdf):
    rows = {}
    for line in run("pdffonts", pdf).stdout.splitlines()[2:]:
        cols = line.split()
        # name type... emb sub uni object ID
        rows[cols[0]] = (cols[-5], cols[-3])
    return rows

def words(text):
    return re.findall(r"[A-Za-z]{3,}", text)

def read_pgm(path):
    data = open(path, "rb").read()
    parts = data.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    return w, h, parts[4][-w * h:]

def pixel_diff(src, out, boxes_by_page, tmp, dpi=50):
    scale = dpi / 72.0
    bad = 0
    for n in range(1, pages(src) + 1):
        for name, pdf in (("a", src), ("b", out)):
            run("pdftoppm", "-r", str(dpi), "-gray", "-f", str(n), "-l", str(n), "-singlefile", pdf,
                os.path.join(tmp, name))
        wa, ha, a = read_pgm(os.path.join(tmp, "a.pgm"))
        wb, hb, b = read_pgm(os.path.join(tmp, "b.pgm"))
        if (wa, ha) != (wb, hb):
            bad += wa * ha
            continue
        mask = bytearray(wa * ha)
        for x0, y0, x1, y1 in boxes_by_page.get(n, []):
            for y in range(max(0, int(y0 * scale) - 2), min(ha, int(y1 * scale) + 3)):
                lo, hi = max(0, int(x0 * scale) - 2), min(wa, int(x1 * scale) + 3)
                mask[y * wa + lo:y * wa + hi] = b"\x01" * (hi - lo)
        bad += sum(1 for i in range(wa * ha) if not mask[i] and abs(a[i] - b[i]) > 40)
    return bad

# The share of the source's words a paper may leave untranslated; each bound sits just above
# what the engine leaves today, so that a new misclassification shows.
# sample631's two landscape table pages are rotated text, which the layout does not read yet.
WORDS_LEFT_BOUND = {"default": 0.005, "elstest-5p": 0.002, "example_llncs_nocrop": 0.001,
                    "form-paper": 0.001, "pmlr-sample": 0.005, "sample-sigconf": 0.001,
                    "sample631": 0.02, "testmath": 0.007, "twocol-maths": 0.001}
ON_PURPOSE = {"header", "line_number", "reference", "code", "table_cell"}

def bbox_words(pdf):
    """{page: [(word, (x0, y0, x1, y1))]} in display space (points, top-left origin)."""
    pages_words, page = {}, 0
    for line in run("pdftotext", "-bbox", pdf, "-").stdout.splitlines():
        if "<page " in line:
            page += 1
            pages_words[page] = []
        m = re.search(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*)</word>', line)
        if m:
            pages_words[page].append((m.group(5), tuple(float(m.group(i)) for i in range(1, 5))))
    return pages_words

def inside(box, boxes, pad=1.0):
    cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
    return any(b[0] - pad <= cx <= b[2] + pad and b[1] - pad <= cy <= b[3] + pad for b in boxes)

# Operator names of mathematics, and what TeX sets upright in formulas.
MATH_NAMES = {"sin", "cos", "tan", "cot", "sec", "csc", "log", "exp", "lim", "inf", "sup", "max",
              "min", "det", "dim", "deg", "ker", "hom", "arg", "gcd", "sinh", "cosh", "tanh",
              "liminf", "limsup", "per", "ess", "meas", "Pr", "mod", "tr", "rank", "diag", "span"}

def words_left(src, tr, replaced):
    """(share, {where: count}) of the source's English words still in the translation, outside
    the replaced boxes and the blocks kept on purpose."""
    total = sum(len(words(w)) for ws in bbox_words(src).values() for w, _ in ws)
    by_where = {}
    for page, ws in bbox_words(tr).items():
        entry = replaced.get(page, {})
        outside = [(w, b) for w, b in ws if not inside(b, entry.get("boxes", []))]
        for kept in entry.get("kept", []):
            mine = [(w, b) for w, b in outside if inside(b, [kept["box"]], pad=0.5)]
            tokens = [t for w, _ in mine for t in words(w)]
            label = kept["label"]
            if label == "formula":
                tokens = [t for t in tokens if t not in MATH_NAMES]
            if label not in ON_PURPOSE and tokens:
                by_where[label] = by_where.get(label, 0) + len(tokens)
            outside = [x for x in outside if x not in mine]
        rest = sum(len(words(w)) for w, _ in outside)
        if rest:
            by_where["no block"] = by_where.get("no block", 0) + rest
    return sum(by_where.values()) / max(1, total), by_where

def math_symbols(text):
    return sum(1 for c in text if "\u2200" <= c <= "\u22ff" or "\u0391" <= c <= "\u03c9")

def check(doc, build, out_dir):
    name = os.path.splitext(os.path.basename(doc))[0]
    job = os.path.join(out_dir, name)
    shutil.rmtree(job, ignore_errors=True)
    os.makedirs(job)
    shutil.copy(doc, os.path.join(job, "source.pdf"))
    model = subprocess.Popen([os.path.join(build, "fakes", "fake_chat_model")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    model_port = int(model.stdout.readline().split()[1])
    port = free_port()
    env = dict(os.environ, VELMDOC_ENGINE_HOST="127.0.0.1", VELMDOC_ENGINE_PORT=str(port),
               VELMDOC_BABELDOC_CACHE=os.path.join(out_dir, "cache"), ASAN_OPTIONS="detect_leaks=0")
    engine = subprocess.Popen([os.path.join(build, "velmdoc-engine")], env=env,
                              stderr=open(os.path.join(job, "engine.log"), "w"))
    results = []
    try:
        base = "http://127.0.0.1:%d" % port
        if not wait_health(base):
            return [(name, "engine up", False, "no /health")]
        t0 = time.time()
        answer = post(base + "/v1/translate", {
            "jobId": name, "jobDir": os.path.abspath(job), "sourceLanguage": "en",
            "targetLanguage": "zh-CN", "outputKinds": ["translated", "bilingual"],
            "apiKey": "k", "apiBaseURL": "http://127.0.0.1:%d/v1" % model_port, "model": "fake"})
        elapsed = time.time() - t0
        ok = answer.get("ok") is True
        results.append((name, "translate", ok, "%.2fs %s" % (elapsed, answer.get("error", ""))))
        if not ok:
            return results
        src, tr, bi = (os.path.join(job, f) for f in ("source.pdf", "translated.pdf", "bilingual.pdf"))
        for pdf in (tr, bi):
            r = run("qpdf", "--check", pdf)
            results.append((name, "qpdf --check " + os.path.basename(pdf), r.returncode == 0,
                             r.stderr.strip()[:200]))
        results.append((name, "pages kept", pages(src) == pages(tr) == pages(bi),
                        "%d/%d/%d" % (pages(src), pages(tr), pages(bi))))
        results.append((name, "images kept", images(src) == images(tr),
                        "%d/%d" % (images(src), images(tr))))
        before, after = fonts(src), fonts(tr)
        added = {k: v for k, v in after.items() if k not in before}
        bad_fonts = [k for k, v in added.items() if v != ("yes", "yes")]
        results.append((name, "added fonts embedded+ToUnicode", not bad_fonts and bool(added),
                        "%d added %s" % (len(added), bad_fonts)))
        # Three-word runs of the replaced paragraphs: each must be gone from the translation as
        # many times as the replaced paragraphs held it (the same run elsewhere may stay).
        def runs(text):
            w = words(text)
            return [" ".join(w[i:i + 3]) for i in range(len(w) - 2)]
        def count(runs_list):
            c = {}
            for r in runs_list:
                c[r] = c.get(r, 0) + 1
            return c
        src_runs = count(runs(run("pdftotext", src, "-").stdout))
        tr_runs = count(runs(run("pdftotext", tr, "-").stdout))
        units = {}
        for line in open(os.path.join(job, "units.jsonl")):
            u = json.loads(line)
            units[u["id"]] = u["text"]
        replaced = {}
        for line in open(os.path.join(job, "translations.jsonl")):
            t = json.loads(line)
            if t.get("unitId") and t["text"] != units.get(t["unitId"]):
                for r in runs(re.sub(r"\{v\d+\}", " ", units[t["unitId"]])):
                    replaced[r] = replaced.get(r, 0) + 1
        left = [r for r, n in replaced.items() if tr_runs.get(r, 0) > max(0, src_runs.get(r, 0) - n)]
        results.append((name, "no source words of replaced blocks", not left,
                        "%d runs left %s" % (len(left), left[:5] if left else "")))
        boxes, replaced_pages = {}, {}
        for entry in json.load(open(os.path.join(job, "replaced-boxes.json"))):
            boxes[entry["page"]] = entry["boxes"]
            replaced_pages[entry["page"]] = entry
        share, where = words_left(src, tr, replaced_pages)
        bound = WORDS_LEFT_BOUND.get(name, WORDS_LEFT_BOUND["default"])
        results.append((name, "source words left <= %.2g%%" % (100 * bound), share <= bound,
                         "%.2f%% %s" % (100 * share, where)))
        with tempfile.TemporaryDirectory() as tmp:
            diff = pixel_diff(src, tr, boxes, tmp)
        results.append((name, "pixels unchanged outside replaced boxes", diff == 0, "%d px" % diff))
        ms, mt = math_symbols(run("pdftotext", src, "-").stdout), math_symbols(run("pdftotext", tr, "-").stdout)
        results.append((name, "math symbols kept", mt >= ms, "%d -> %d" % (ms, mt)))
        results.append((name, "sizes", True, "%d -> %d / %d bytes" % (
            os.path.getsize(src), os.path.getsize(tr), os.path.getsize(bi))))
    finally:
        engine.terminate()
        engine.wait()
        model.stdin.close()
        model.wait()
    return results

def main():
    build, corpus = sys.argv[1], sys.argv[2]
    out_dir = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="velmdoc-corpus-")
    failed = 0
    for doc in sorted(f for f in os.listdir(corpus) if f.endswith(".pdf")):
        for name, what, ok, detail in check(os.path.join(corpus, doc), build, out_dir):
            failed += not ok
            print("%-4s %-24s %-40s %s" % ("ok" if ok else "FAIL", name, what, detail), flush=True)
    print("outputs in", out_dir)
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
