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
  const std::vector<Operand>& a = op.operands;
  std::string prefix;
  ArrayBuilder array;
  if (op.op == "TJ" && a.size() == 1 && a[0].IsArray()) {
    for (std::size_t k = 0; k < a[0].items.size(); ++k) {
      const Operand& item = a[0].items[k];
      if (item.IsString()) {
        AppendPieces(array, static_cast<int>(k), item.text, r);
      } else if (item.IsNumber()) {
        array.Move(item.number);
      }
    }
  } else if (!a.empty() && a.back().IsString()) {
    if (op.op == "'") prefix = "T* ";
    if (op.op == "\"" && a.size() == 3) {
      prefix = Num(a[0].number) + " Tw " + Num(a[1].number) + " Tc T* ";
    }
    AppendPieces(array, 0, a.back().text, r);
  } else {
    return {};
  }
  return prefix + array.Done();
}

// Per operator index, what replaces it.
using Replacements = std::map<int, std::string>;

Replacements Rewrites(const PageContent& content, const RemovalMap& removal) {
  Replacements out;
  for (const auto& [index, r] : removal) out[index] = RewriteShow(content.ops.at(index), r);
  return out;
}

// The content with the replaced operators rewritten and every other byte kept.
std::string Rebuild(const PageContent& content, const Replacements& replaced) {
  std::string out;
  std::size_t last = 0;
  for (const auto& [index, text] : replaced) {
    const ContentOp& op = content.ops[index];
    out.append(content.bytes, last, op.start - last);
    out += " " + text + "\n";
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
  if (op.operands.empty()) return {};
  const Operand* str = &op.operands.back();
  if (op.op == "TJ" && str->IsArray()) {
    if (src.element < 0 || src.element >= static_cast<int>(str->items.size())) return {};
    str = &str->items[src.element];
  }
  if (!str->IsString()) return {};
  return str->text.substr(src.byte_start, src.byte_len);
}

bool SetsState(const std::string& op) {
  static const std::set<std::string> kSetters = {
      "Tf", "Tc", "Tw", "Tz", "TL",  "Ts",  "Tr", "g", "G", "rg", "RG", "k",  "K",
      "cs", "CS", "sc", "SC", "scn", "SCN", "w",  "J", "j", "M",  "d",  "ri", "i"};
  return kSetters.count(op) > 0;
}

// Adds `xobject` to `resources` (the dictionary a content stream draws with) under a name
// starting with `prefix`, and returns the name.
std::string AddXObject(QPDFObjectHandle resources, QPDFObjectHandle xobject,
                       const std::string& prefix) {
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

// The page's resources, made its own where they were inherited.
QPDFObjectHandle PageResources(QPDFPageObjectHelper& page) {
  QPDFObjectHandle resources = page.getAttribute("/Resources", true);
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
    page.getObjectHandle().replaceKey("/Resources", resources);
  }
  return resources;
}

// The page's form uses, with what a content stream of one of them needs to be rewritten.
class FormUses {
 public:
  FormUses(QPDF& doc, const PageModel& page) : doc_(doc), page_(page) {}

  // The form use directly inside `use` (-1: the page) that holds `inner`, or -2 when none does.
  int ChildOnPath(int use, int inner) const {
    while (inner >= 0) {
      int parent = page_.form_uses.at(inner).parent;
      if (parent == use) return inner;
      inner = parent;
    }
    return -2;
  }

  // For each of `children` (uses that `content` draws with `resources`), a copy of its form
  // whose content `draw` makes from the form's content and the copy's own resources; sets what
  // replaces the drawing operator: the copy, drawn under a new name.
  template <typename Draw>
  void CopyChildren(const PageContent& content, QPDFObjectHandle resources,
                    const std::set<int>& children, Replacements& replaced, Draw draw) const {
    for (int child : children) {
      const ContentOp& op = content.ops.at(page_.form_uses.at(child).op);
      QPDFObjectHandle form = resources.getKey("/XObject").getKey(op.operands.at(0).text);
      QPDFObjectHandle own = form.getDict().getKey("/Resources");
      own = (own.isDictionary() ? own : resources).shallowCopy();
      PageContent inner = ReadFormContent(form);
      std::string body = draw(child, inner, own);
      QPDFObjectHandle copy = QPDFObjectHandle::newStream(&doc_, body);
      QPDFObjectHandle dict = form.getDict();
      for (const std::string& key : dict.getKeys()) {
        if (key != "/Length" && key != "/Filter" && key != "/DecodeParms") {
          copy.getDict().replaceKey(key, dict.getKey(key));
        }
      }
      copy.getDict().replaceKey("/Resources", own);
      replaced[page_.form_uses.at(child).op] = AddXObject(resources, copy, "/VelmdocForm") + " Do";
    }
  }

  const PageModel& page() const { return page_; }

 private:
  QPDF& doc_;
  const PageModel& page_;
};

// The content of `use` without the removed glyphs; the forms it draws that hold removed glyphs
// are drawn as copies without them, so that their other uses stay as they were.
std::string WithoutRemoved(const FormUses& uses, int use, const PageContent& content,
                           QPDFObjectHandle resources, const std::map<int, RemovalMap>& removal) {
  auto own = removal.find(use);
  Replacements replaced = own == removal.end() ? Replacements{} : Rewrites(content, own->second);
  std::set<int> children;
  for (const auto& [inner, r] : removal) {
    if (int child = uses.ChildOnPath(use, inner); child >= 0) children.insert(child);
  }
  uses.CopyChildren(content, resources, children, replaced,
                    [&](int child, const PageContent& inner, QPDFObjectHandle inner_resources) {
                      return WithoutRemoved(uses, child, inner, inner_resources, removal);
                    });
  return Rebuild(content, replaced);
}

// Draws only the glyphs `keep` of the content of `use` (and of the forms it draws): the graphics
// and text state is replayed up to the last of them (a setter repeated with nothing drawn in
// between counts once), each glyph is shown by itself with the text matrix it had, and a form
// holding some of them is drawn as a copy that shows only those. Paths and images are left out.
std::string OnlyGlyphs(const FormUses& uses, int use, const PageContent& content,
                       QPDFObjectHandle resources, const std::vector<int>& keep) {
  const std::vector<Glyph>& glyphs = uses.page().glyphs;
  std::map<int, std::vector<int>> by_op;
  std::set<int> children;
  Replacements draws;  // per operator of a form holding kept glyphs, the copy's Do
  for (int g : keep) {
    if (glyphs[g].src.form == use) {
      by_op[glyphs[g].src.op].push_back(g);
    } else if (int child = uses.ChildOnPath(use, glyphs[g].src.form); child >= 0) {
      children.insert(child);
    }
  }
  uses.CopyChildren(content, resources, children, draws,
                    [&](int child, const PageContent& inner, QPDFObjectHandle inner_resources) {
                      return OnlyGlyphs(uses, child, inner, inner_resources, keep);
                    });
  int last = by_op.empty() ? -1 : by_op.rbegin()->first;
  if (!draws.empty()) last = std::max(last, draws.rbegin()->first);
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
    if (auto draw = draws.find(i); draw != draws.end()) {
      flush();
      out += draw->second + "\n";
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

// The page as it was, as a form: its own content stream where it has only one (the edited page
// gets a new one, so nothing is written twice), else a copy of its streams joined.
QPDFObjectHandle OriginalAsForm(QPDFPageObjectHelper& page, const PageContent& content) {
  QPDFObjectHandle form = page.getFormXObjectForPage(true);
  QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
  if (contents.isArray() && contents.getArrayNItems() == 1) contents = contents.getArrayItem(0);
  if (!contents.isStream()) {
    form.replaceStreamData(content.bytes, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    return form;
  }
  QPDFObjectHandle dict = contents.getDict();
  for (const char* key : {"/Type", "/Subtype", "/BBox", "/Matrix", "/Resources"}) {
    QPDFObjectHandle value = form.getDict().getKey(key);
    if (!value.isNull()) dict.replaceKey(key, value);
  }
  return contents;
}

Matrix FromQPDF(const QPDFMatrix& m) { return {m.a, m.b, m.c, m.d, m.e, m.f}; }

QPDFMatrix FormMatrix(QPDFObjectHandle form) {
  QPDFObjectHandle m = form.getDict().getKey("/Matrix");
  return m.isArray() ? QPDFMatrix(m.getArrayAsMatrix()) : QPDFMatrix();
}

// The bilingual document made from the translated one in place: new pages show the original
// and the translated page as forms (fonts shared, each written once); links are copied onto
// both halves and destinations (outline, named, links) point at the new pages.
class BilingualBuilder {
 public:
  BilingualBuilder(QPDF& doc, const std::map<int, QPDFObjectHandle>& originals,
                   BilingualLayout layout)
      : doc_(doc), originals_(originals), layout_(layout) {}

  void Build() {
    QPDFPageDocumentHelper pages(doc_);
    std::vector<QPDFPageObjectHelper> old = pages.getAllPages();
    std::vector<QPDFObjectHandle> made;
    for (std::size_t i = 0; i < old.size(); ++i) {
      QPDFObjectHandle right = old[i].getFormXObjectForPage(true);
      auto it = originals_.find(static_cast<int>(i));
      QPDFObjectHandle left = it != originals_.end() ? it->second : right;
      Place(old[i], left, right, made);
    }
    for (QPDFPageObjectHelper& p : old) pages.removePage(p);
    for (QPDFObjectHandle& p : made) pages.addPage(QPDFPageObjectHelper(p), false);
    QPDFObjectHandle root = doc_.getRoot();
    // What points into the old pages and cannot be carried over: tags, form fields, threads.
    for (const char* key : {"/StructTreeRoot", "/MarkInfo", "/AcroForm", "/Threads"}) {
      root.removeKey(key);
    }
    std::set<QPDFObjGen> seen;
    for (const char* key : {"/Outlines", "/Dests", "/Names", "/OpenAction"}) {
      Redirect(root.getKey(key), seen);
    }
    for (QPDFObjectHandle& link : links_) Redirect(link, seen);
  }

 private:
  struct Target {
    QPDFObjectHandle page;
    Matrix matrix;  // old page user space -> new page
  };

  QPDFObjectHandle NewPage(double w, double h) {
    return doc_.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " +
                                                           Num(w) + " " + Num(h) +
                                                           "] /Resources << /XObject << >> >> >>"));
  }

  // Draws `form` into `rect` of `page` and returns old user space -> new page.
  Matrix Draw(QPDFObjectHandle page, QPDFObjectHandle form, const std::string& name,
              const QPDFObjectHandle::Rectangle& rect, std::string& content) {
    page.getKey("/Resources").getKey("/XObject").replaceKey(name, form);
    QPDFPageObjectHelper helper(page);
    content += "q\n" + helper.placeFormXObject(form, name, rect) + "\nQ\n";
    // The form's own matrix applies first, then the placement.
    return FromQPDF(FormMatrix(form))
        .Then(FromQPDF(helper.getMatrixForFormXObjectPlacement(form, rect)));
  }

  void Place(QPDFPageObjectHelper& old, QPDFObjectHandle left, QPDFObjectHandle right,
             std::vector<QPDFObjectHandle>& made) {
    QPDFObjectHandle::Rectangle box =
        FormMatrix(left).transformRectangle(left.getDict().getKey("/BBox").getArrayAsRectangle());
    double w = box.urx - box.llx, h = box.ury - box.lly;
    std::vector<Target> targets;
    if (layout_ == BilingualLayout::kSideBySide) {
      QPDFObjectHandle page = NewPage(2 * w, h);
      std::string content;
      targets.push_back({page, Draw(page, left, "/VelmdocL", {0, 0, w, h}, content)});
      targets.push_back({page, Draw(page, right, "/VelmdocR", {w, 0, 2 * w, h}, content)});
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(&doc_, content));
      made.push_back(page);
    } else {
      for (auto [form, name] : {std::pair{left, "/VelmdocL"}, std::pair{right, "/VelmdocR"}}) {
        QPDFObjectHandle page = NewPage(w, h);
        std::string content;
        targets.push_back({page, Draw(page, form, name, {0, 0, w, h}, content)});
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&doc_, content));
        made.push_back(page);
      }
    }
    first_target_[old.getObjectHandle().getObjGen()] = targets.front();
    CopyLinks(old, targets);
  }

  // Link annotations onto every half that shows the old page.
  void CopyLinks(QPDFPageObjectHelper& old, std::vector<Target> targets) {
    QPDFObjectHandle annots = old.getObjectHandle().getKey("/Annots");
    if (!annots.isArray()) return;
    for (Target t : targets) {
      QPDFObjectHandle out = t.page.getKey("/Annots");
      if (!out.isArray()) {
        out = QPDFObjectHandle::newArray();
        t.page.replaceKey("/Annots", out);
      }
      for (int k = 0; k < annots.getArrayNItems(); ++k) {
        QPDFObjectHandle a = annots.getArrayItem(k);
        if (!a.isDictionary() || !a.getKey("/Subtype").isNameAndEquals("/Link")) continue;
        QPDFObjectHandle copy = a.shallowCopy();
        QPDFObjectHandle rect = a.getKey("/Rect");
        if (rect.isRectangle()) {
          QPDFObjectHandle::Rectangle r = rect.getArrayAsRectangle();
          Rect moved = t.matrix.MapRect({r.llx, r.lly, r.urx, r.ury});
          copy.replaceKey("/Rect", QPDFObjectHandle::newFromRectangle(
                                       {moved.x0, moved.y0, moved.x1, moved.y1}));
        }
        copy.replaceKey("/P", t.page);
        copy.removeKey("/Popup");
        links_.push_back(doc_.makeIndirectObject(copy));
        out.appendItem(links_.back());
      }
    }
  }

  // A destination array on an old page, pointed at the new page with its coordinates moved.
  bool RedirectDest(QPDFObjectHandle dest) {
    if (!dest.isArray() || dest.getArrayNItems() < 2) return false;
    QPDFObjectHandle page = dest.getArrayItem(0);
    auto it = first_target_.find(page.getObjGen());
    if (!page.isIndirect() || it == first_target_.end()) return false;
    const Matrix& m = it->second.matrix;
    std::string kind = dest.getArrayItem(1).isName() ? dest.getArrayItem(1).getName() : "";
    // Which items are x and which are y, by kind.
    std::vector<char> axes;
    if (kind == "/XYZ") axes = {'x', 'y'};
    if (kind == "/FitH" || kind == "/FitBH") axes = {'y'};
    if (kind == "/FitV" || kind == "/FitBV") axes = {'x'};
    if (kind == "/FitR") axes = {'x', 'y', 'x', 'y'};
    for (std::size_t k = 0; k < axes.size() && static_cast<int>(k) + 2 < dest.getArrayNItems();
         ++k) {
      QPDFObjectHandle v = dest.getArrayItem(static_cast<int>(k) + 2);
      if (!v.isNumber()) continue;
      Point p;
      (axes[k] == 'x' ? p.x : p.y) = v.getNumericValue();
      Point moved = m.Apply(p);
      dest.setArrayItem(static_cast<int>(k) + 2,
                        QPDFObjectHandle::newReal(axes[k] == 'x' ? moved.x : moved.y, 2));
    }
    dest.setArrayItem(0, it->second.page);
    return true;
  }

  // Walks outline items, destination dictionaries and name trees, and actions.
  void Redirect(QPDFObjectHandle o, std::set<QPDFObjGen>& seen) {
    if (o.isIndirect() && !seen.insert(o.getObjGen()).second) return;
    if (RedirectDest(o)) return;
    if (o.isArray()) {
      for (int k = 0; k < o.getArrayNItems(); ++k) Redirect(o.getArrayItem(k), seen);
      return;
    }
    if (!o.isDictionary()) return;
    if (o.getKey("/Type").isNameAndEquals("/Page") || o.getKey("/Type").isNameAndEquals("/Pages")) {
      return;
    }
    for (const std::string& key : o.getKeys()) {
      if (key == "/Parent" || key == "/P" || key == "/Prev" || key == "/SE" || key == "/Pg") {
        continue;
      }
      Redirect(o.getKey(key), seen);
    }
  }

  QPDF& doc_;
  const std::map<int, QPDFObjectHandle>& originals_;
  BilingualLayout layout_;
  std::map<QPDFObjGen, Target> first_target_;
  std::vector<QPDFObjectHandle> links_;  // copied, to point at the new pages
};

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
    QPDFObjectHandle resources = PageResources(page);
    FormUses uses(doc_, model);
    std::map<int, RemovalMap> removal;  // per form use; -1 for the page's own content
    for (const GlyphSource& g : edit.remove) AddRemoval(removal[g.form], g);
    std::string body = "q\n" + WithoutRemoved(uses, -1, content, resources, removal) + "\nQ\n";
    Matrix to_user = model.user_to_display.Inverse();
    // Each formula is drawn by itself, clipped to its own box, so that text extraction finds
    // it once, where it now stands.
    for (const FormulaMove& m : edit.moves) {
      Point from = to_user.Apply({m.from.x0, m.from.y0});
      Point to = to_user.Apply(m.to);
      Rect clip = to_user.MapRect(m.from.Inflated(0.5));
      body += "q 1 0 0 1 " + Num(to.x - from.x) + " " + Num(to.y - from.y) + " cm " + Num(clip.x0) +
              " " + Num(clip.y0) + " " + Num(clip.Width()) + " " + Num(clip.Height()) +
              " re W n\n" + OnlyGlyphs(uses, -1, content, resources, m.glyphs) + "Q\n";
    }
    originals_[model.index] = OriginalAsForm(page, content);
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
      std::string name =
          AddXObject(PageResources(page), form, "/VelmdocTr" + std::to_string(index));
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

core::Status TranslatedWriter::WriteBilingual(BilingualLayout layout, const std::string& path) {
  try {
    BilingualBuilder(doc_, originals_, layout).Build();
  } catch (const std::exception& e) {
    return core::Fail(WriteError(e));
  }
  return WriteQPDF(doc_, path);
}

}  // namespace velmdoc::engine
