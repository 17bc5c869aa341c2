#!/usr/bin/env python3
"""Writes a small two-page paper whose paragraphs are partly drawn by a form XObject that both
pages share (with its own resources and matrix): the first page draws it directly, the second
through another form that also has a paragraph of its own, for the corpus checks.

  scripts/form_paper.py OUT.pdf
"""
import random, sys

WORDS = ("model training network results method dataset learning feature propose improves "
         "baseline layer attention sample robust language signal theorem bound convex gradient "
         "descent policy reward graph vertex kernel matrix vector estimate variance prior").split()

def paragraph(rng, lines, x, y):
    out = f"BT /F1 10 Tf 14 TL {x} {y} Td\n"
    for _ in range(lines):
        line = ""
        while len(line) < 80:
            line += rng.choice(WORDS) + " "
        out += f"({line.strip()}) Tj T*\n"
    return out + "ET\n"

def main():
    rng = random.Random(7)
    form = paragraph(rng, 8, 0, 0)
    outer = paragraph(rng, 4, 72, 160) + "q 1 0 0 1 0 0 cm /Fm1 Do Q\n"
    pages = [paragraph(rng, 10, 72, 720) + "q 1 0 0 1 0 300 cm /Fm1 Do Q\n",
             "q 1 0 0 1 0 560 cm /Fm2 Do Q\n" + paragraph(rng, 10, 72, 400)]
    objs = {1: "<< /Type /Catalog /Pages 2 0 R >>",
            3: ("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding"
                " /FirstChar 32 /LastChar 126 /Widths [278" + " 500" * 94 + "] >>"),
            4: (f"<< /Type /XObject /Subtype /Form /BBox [0 -200 612 200] /Matrix [1 0 0 1 72 0]"
                f" /Resources << /Font << /F1 3 0 R >> >> /Length {len(form)} >>\nstream\n{form}"
                "endstream"),
            9: (f"<< /Type /XObject /Subtype /Form /BBox [0 -200 612 300]"
                f" /Resources << /Font << /F1 3 0 R >> /XObject << /Fm1 4 0 R >> >>"
                f" /Length {len(outer)} >>\nstream\n{outer}endstream")}
    kids = []
    for i, content in enumerate(pages):
        page, body = 5 + 2 * i, 6 + 2 * i
        kids.append(f"{page} 0 R")
        objs[page] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources"
                      f" << /Font << /F1 3 0 R >> /XObject << /Fm1 4 0 R /Fm2 9 0 R >> >>"
                      f" /Contents {body} 0 R >>")
        objs[body] = f"<< /Length {len(content)} >>\nstream\n{content}endstream"
    objs[2] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>"
    out, offsets = b"%PDF-1.4\n", {}
    for n in sorted(objs):
        offsets[n] = len(out)
        out += f"{n} 0 obj\n{objs[n]}\nendobj\n".encode()
    xref = len(out)
    size = max(objs) + 1
    out += f"xref\n0 {size}\n0000000000 65535 f \n".encode()
    for n in range(1, size):
        out += f"{offsets[n]:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {size} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(sys.argv[1], "wb") as f:
        f.write(out)

main()
