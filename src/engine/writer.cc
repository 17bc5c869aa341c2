#include "engine/writer.h"

#include <cstdio>
#include <map>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>

#include "core/gofmt.h"
#include "engine/content_stream.h"
#include "engine/errors.h"

namespace velmdoc::engine {
namespace {

// Per operator: the code length and, per (array element, byte offset), the removed glyph's
// position adjustment.
struct OpRemoval {
  int step = 1;
  std::map<std::pair<int, int>, double> adjust;
};
using RemovalMap = std::map<int, OpRemoval>;

void AddRemoval(RemovalMap& map, const GlyphSource& g) {
  OpRemoval& r = map[g.op];
  r.step = std::max(1, g.byte_len);
  r.adjust[{g.element, g.byte_start}] = g.adjust;
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string StringToken(const std::string& bytes) {
  return QPDFObjectHandle::newString(bytes).unparse();
}

// A TJ array being rebuilt: kept strings, and removed codes as moves (adjacent moves merged).
class ArrayBuilder {
 public:
  void String(const std::string& bytes) {
    if (bytes.empty()) return;
    FlushMove();
    out_ += StringToken(bytes) + " ";
  }
  void Move(double n) {
    move_ += n;
    has_move_ = true;
  }
  std::string Done() {
    FlushMove();
    return "[" + out_ + "] TJ";
  }

 private:
  void FlushMove() {
    if (has_move_) out_ += Num(move_) + " ";
    move_ = 0;
    has_move_ = false;
  }
  std::string out_;
  double move_ = 0;
  bool has_move_ = false;
};

// One shown string, removed codes replaced by the same move.
void AppendPieces(ArrayBuilder& out, int element, const std::string& bytes, const OpRemoval& r) {
  std::string kept;
  for (std::size_t pos = 0; pos < bytes.size(); pos += r.step) {
    auto it = r.adjust.find({element, static_cast<int>(pos)});
    if (it == r.adjust.end()) {
      kept.append(bytes, pos, r.step);
      continue;
    }
    out.String(kept);
    kept.clear();
    out.Move(it->second);
  }
  out.String(kept);
}

std::string RewriteShow(const ContentOp& op, const OpRemoval& r) {
  std::vector<QPDFObjectHandle> a = op.operands;
  std::string prefix;
  ArrayBuilder array;
  if (op.op == "TJ" && a.size() == 1 && a[0].isArray()) {
    for (int k = 0; k < a[0].getArrayNItems(); ++k) {
      QPDFObjectHandle item = a[0].getArrayItem(k);
      if (item.isString()) {
        AppendPieces(array, k, item.getStringValue(), r);
      } else if (item.isNumber()) {
        array.Move(item.getNumericValue());
      }
    }
  } else if (!a.empty() && a.back().isString()) {
    if (op.op == "'") prefix = "T* ";
    if (op.op == "\"" && a.size() == 3) {
      prefix = a[0].unparse() + " Tw " + a[1].unparse() + " Tc T* ";
    }
    AppendPieces(array, 0, a.back().getStringValue(), r);
  } else {
    return {};
  }
  return prefix + array.Done();
}

// The content with the marked glyphs removed and every other byte kept.
std::string Rebuild(const PageContent& content, const RemovalMap& removal) {
  std::string out;
  std::size_t last = 0;
  for (const auto& [index, r] : removal) {
    const ContentOp& op = content.ops[index];
    out.append(content.bytes, last, op.start - last);
    out += " " + RewriteShow(op, r) + "\n";
    last = op.end;
  }
  out.append(content.bytes, last, std::string::npos);
  return out;
}

std::string MatrixText(const Matrix& m) {
  return Num(m.a) + " " + Num(m.b) + " " + Num(m.c) + " " + Num(m.d) + " " + Num(m.e) + " " +
         Num(m.f);
}

// The bytes one glyph's code takes in its showing operator.
std::string CodeBytes(const ContentOp& op, const GlyphSource& src) {
  QPDFObjectHandle str = op.operands.empty() ? QPDFObjectHandle::newNull() : op.operands.back();
  if (op.op == "TJ" && str.isArray()) str = str.getArrayItem(src.element);
  if (!str.isString()) return {};
  return str.getStringValue().substr(src.byte_start, src.byte_len);
}

bool SetsState(const std::string& op) {
  static const std::set<std::string> kSetters = {
      "Tf", "Tc", "Tw", "Tz", "TL",  "Ts",  "Tr", "g", "G", "rg", "RG", "k",  "K",
      "cs", "CS", "sc", "SC", "scn", "SCN", "w",  "J", "j", "M",  "d",  "ri", "i"};
  return kSetters.count(op) > 0;
}

// Draws only the glyphs `keep` of a page: the graphics and text state is replayed up to the
// last of them (a setter repeated with nothing drawn in between counts once), and each glyph
// is shown by itself with the text matrix it had. Paths, images and forms are left out.
std::string OnlyGlyphs(const PageContent& content, const std::vector<Glyph>& glyphs,
                       const std::vector<int>& keep) {
  std::map<int, std::vector<int>> by_op;
  for (int g : keep) by_op[glyphs[g].src.op].push_back(g);
  const int last = by_op.empty() ? -1 : by_op.rbegin()->first;
  std::string out;
  std::map<std::string, int> pending;  // setter -> its latest operator
  auto flush = [&] {
    std::vector<int> order;
    for (const auto& [name, index] : pending) order.push_back(index);
    std::sort(order.begin(), order.end());
    for (int index : order) {
      const ContentOp& op = content.ops[index];
      out.append(content.bytes, op.start, op.end - op.start);
      out += '\n';
    }
    pending.clear();
  };
  int depth = 0;
  for (int i = 0; i <= last; ++i) {
    const ContentOp& op = content.ops[i];
    if (SetsState(op.op)) {
      pending[op.op] = i;
    } else if (op.op == "q" || op.op == "Q" || op.op == "cm" || op.op == "gs") {
      if (op.op == "Q" && depth == 0) continue;
      depth += op.op == "q" ? 1 : op.op == "Q" ? -1 : 0;
      flush();
      out.append(content.bytes, op.start, op.end - op.start);
      out += '\n';
    }
    auto shown = by_op.find(i);
    if (shown == by_op.end()) continue;
    flush();
    for (int g : shown->second) {
      out += "BT " + MatrixText(glyphs[g].src.text) + " Tm " +
             StringToken(CodeBytes(op, glyphs[g].src)) + " Tj ET\n";
    }
  }
  for (; depth > 0; --depth) out += "Q\n";
  return out;
}

// Adds `xobject` to the page's resources under a name starting with `prefix`.
std::string AddXObject(QPDFPageObjectHelper& page, QPDFObjectHandle xobject,
                       const std::string& prefix) {
  QPDFObjectHandle resources = page.getAttribute("/Resources", true);
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
    page.getObjectHandle().replaceKey("/Resources", resources);
  }
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) {
    xobjects = QPDFObjectHandle::newDictionary();
  } else if (xobjects.isIndirect()) {
    xobjects = xobjects.shallowCopy();
  }
  resources.replaceKey("/XObject", xobjects);
  std::string name = prefix;
  for (int n = 1; xobjects.hasKey(name); ++n) name = prefix + "_" + std::to_string(n);
  xobjects.replaceKey(name, xobject);
  return name;
}

core::Error WriteError(const std::exception& e) {
  return core::KindErrorf(kErrWrite, "%s（%s）", kErrWrite.text, e.what());
}

core::Status WriteQPDF(QPDF& doc, const std::string& path) {
  std::string tmp = path + ".part";
  try {
    QPDFWriter w(doc, tmp.c_str());
    w.setObjectStreamMode(qpdf_o_generate);
    w.setCompressStreams(true);
    w.write();
  } catch (const std::exception& e) {
    std::remove(tmp.c_str());
    return core::Fail(WriteError(e));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return core::Fail(core::KindErrorf(kErrWrite, "%s（rename %s）", kErrWrite.text, path));
  }
  return core::Ok();
}

std::vector<QPDFPageObjectHelper> Pages(QPDF& doc) {
  return QPDFPageDocumentHelper(doc).getAllPages();
}

}  // namespace

Matrix OverlayToUser(const PageModel& page) {
  return Matrix{1, 0, 0, -1, 0, page.height}.Then(page.user_to_display.Inverse());
}

BilingualLayout BilingualLayoutFor(const std::string& layout_mode) {
  return layout_mode == "top_bottom" || layout_mode == "crop_concat" ? BilingualLayout::kAlternating
                                                                     : BilingualLayout::kSideBySide;
}

core::Status TranslatedWriter::EditPage(const PageModel& model, const PageEdit& edit) {
  try {
    QPDFPageObjectHelper page = Pages(doc_).at(model.index);
    PageContent content = ReadPageContent(page);
    RemovalMap removal;
    for (const GlyphSource& g : edit.remove) AddRemoval(removal, g);
    std::string body = "q\n" + Rebuild(content, removal) + "\nQ\n";
    Matrix to_user = model.user_to_display.Inverse();
    // Each formula is drawn by itself, clipped to its own box, so that text extraction finds
    // it once, where it now stands.
    for (const FormulaMove& m : edit.moves) {
      Point from = to_user.Apply({m.from.x0, m.from.y0});
      Point to = to_user.Apply(m.to);
      Rect clip = to_user.MapRect(m.from.Inflated(0.5));
      body += "q 1 0 0 1 " + Num(to.x - from.x) + " " + Num(to.y - from.y) + " cm " + Num(clip.x0) +
              " " + Num(clip.y0) + " " + Num(clip.Width()) + " " + Num(clip.Height()) +
              " re W n\n" + OnlyGlyphs(content, model.glyphs, m.glyphs) + "Q\n";
    }
    page.getObjectHandle().replaceKey("/Contents", QPDFObjectHandle::newStream(&doc_, body));
  } catch (const std::exception& e) {
    return core::Fail(WriteError(e));
  }
  return core::Ok();
}

core::Status TranslatedWriter::AttachOverlay(const std::string& overlay_pdf,
                                             const std::vector<std::pair<int, Matrix>>& pages) {
  try {
    overlay_ = std::make_shared<QPDF>();
    overlay_->processFile(overlay_pdf.c_str());
    std::vector<QPDFPageObjectHelper> overlay_pages = Pages(*overlay_);
    std::vector<QPDFPageObjectHelper> target = Pages(doc_);
    for (const auto& [index, matrix] : pages) {
      QPDFObjectHandle form =
          doc_.copyForeignObject(overlay_pages.at(index).getFormXObjectForPage(false));
      QPDFPageObjectHelper page = target.at(index);
      std::string name = AddXObject(page, form, "/VelmdocTr" + std::to_string(index));
      page.addPageContents(
          QPDFObjectHandle::newStream(&doc_, "q " + MatrixText(matrix) + " cm " + name + " Do Q\n"),
          false);
    }
  } catch (const std::exception& e) {
    return core::Fail(WriteError(e));
  }
  return core::Ok();
}

core::Status TranslatedWriter::Write(const std::string& path) { return WriteQPDF(doc_, path); }

core::Status WriteBilingual(const std::string& source_pdf, const std::string& translated_pdf,
                            BilingualLayout layout, const std::string& path) {
  try {
    QPDF src, tr, out;
    src.processFile(source_pdf.c_str());
    tr.processFile(translated_pdf.c_str());
    out.emptyPDF();
    std::vector<QPDFPageObjectHelper> a = Pages(src), b = Pages(tr);
    QPDFPageDocumentHelper pages(out);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (layout == BilingualLayout::kAlternating) {
        pages.addPage(a[i], false);
        pages.addPage(b[i], false);
        continue;
      }
      QPDFObjectHandle left = out.copyForeignObject(a[i].getFormXObjectForPage(true));
      QPDFObjectHandle right = out.copyForeignObject(b[i].getFormXObjectForPage(true));
      QPDFObjectHandle matrix = left.getDict().getKey("/Matrix");
      QPDFMatrix m = matrix.isArray() ? QPDFMatrix(matrix.getArrayAsMatrix()) : QPDFMatrix();
      QPDFObjectHandle::Rectangle box =
          m.transformRectangle(left.getDict().getKey("/BBox").getArrayAsRectangle());
      double w = box.urx - box.llx, h = box.ury - box.lly;
      QPDFObjectHandle page = out.makeIndirectObject(
          QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + Num(2 * w) + " " + Num(h) +
                                  "] /Resources << /XObject << >> >> >>"));
      QPDFObjectHandle xobjects = page.getKey("/Resources").getKey("/XObject");
      xobjects.replaceKey("/VelmdocL", left);
      xobjects.replaceKey("/VelmdocR", right);
      QPDFPageObjectHelper helper(page);
      std::string content = "q\n" + helper.placeFormXObject(left, "/VelmdocL", {0, 0, w, h}) +
                            "\nQ\nq\n" +
                            helper.placeFormXObject(right, "/VelmdocR", {w, 0, 2 * w, h}) + "\nQ\n";
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(&out, content));
      pages.addPage(helper, false);
    }
    return WriteQPDF(out, path);
  } catch (const std::exception& e) {
    return core::Fail(WriteError(e));
  }
}

}  // namespace velmdoc::engine
