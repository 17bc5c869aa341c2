/*
 * Interprets content operators the way a viewer tracks state, without drawing: q/Q, cm, fill
 * colours and the text state and matrices feed Show, which turns each character code into a
 * WalkedGlyph with a user-space box, origin, baseline direction, size and a TJ adjustment equal to
 * its advance. Path operators grow a bounding box kept when painted; images add the unit square
 * under the CTM. A Do of a form runs a nested Walker on the same output with a copy of the state,
 * recording the use in form_uses and dropping it when it drew no glyph.
 */
#include "engine/text_walk.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "engine/font_metrics.h"

namespace velmdoc::engine {
namespace {

// Saved by q and restored by Q; the text matrices are not part of it.
struct GraphicsState {
  Matrix ctm;
  std::uint32_t fill = 0;
  // Text state survives BT/ET and is saved by q/Q.
  double char_spacing = 0, word_spacing = 0, scale = 1, leading = 0, rise = 0, size = 0;
  int render_mode = 0;
  std::string font_key;
};

// Non-numeric operands read as 0.
double Num(const Operand& o) { return o.IsNumber() ? o.number : 0; }

std::uint32_t Rgb(double r, double g, double b) {
  auto c = [](double v) {
    // Clamps each channel to 0..1 and rounds: 0.5 gives 128.
    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  };
  return c(r) << 16 | c(g) << 8 | c(b);
}

// Chooses the colour model by the count of numeric operands: one is grey, three RGB, four CMYK
// converted without a profile, so 1 0 0 0 gives 0x00FFFF. Any other count, such as a pattern name
// alone, gives black.
std::uint32_t ColorFromOperands(const std::vector<Operand>& ops) {
  std::vector<double> v;
  for (const Operand& o : ops) {
    if (o.IsNumber()) v.push_back(o.number);
  }
  if (v.size() == 1) return Rgb(v[0], v[0], v[0]);
  if (v.size() == 3) return Rgb(v[0], v[1], v[2]);
  if (v.size() == 4) {
    return Rgb((1 - v[0]) * (1 - v[3]), (1 - v[1]) * (1 - v[3]), (1 - v[2]) * (1 - v[3]));
  }
  return 0;
}

// Null when the resources, or their category dictionary, are missing.
QPDFObjectHandle Lookup(QPDFObjectHandle resources, const char* kind, const std::string& name) {
  if (!resources.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle dict = resources.getKey(kind);
  return dict.isDictionary() ? dict.getKey(name) : QPDFObjectHandle::newNull();
}

Matrix MatrixOf(QPDFObjectHandle array) {
  // Anything but a six-element array gives the default Matrix, the same one BT starts the text
  // matrices with.
  if (!array.isArray() || array.getArrayNItems() != 6) return {};
  double v[6];
  for (int i = 0; i < 6; ++i) {
    QPDFObjectHandle n = array.getArrayItem(i);
    v[i] = n.isNumber() ? n.getNumericValue() : 0;
  }
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

class Walker {
 public:
  Walker(QPDFObjectHandle resources, const PageContent& content, FontCache& fonts, WalkedPage& out)
      : content_(content), resources_(resources), fonts_(fonts), out_(out) {}

  // Walks the page's own content; `gs` is the state the content starts with.
  void Run(const GraphicsState& gs) {
    gs_ = gs;
    for (std::size_t i = 0; i < content_.ops.size(); ++i) Step(static_cast<int>(i));
  }

  // Walks a form drawn as use `form`; `chain` holds the forms being walked around it.
  void RunForm(const GraphicsState& gs, int form, std::vector<QPDFObjGen> chain) {
    form_ = form;
    chain_ = std::move(chain);
    Run(gs);
  }

 private:
  // Resolves the current font once per key per Walker; a key with no font dictionary gets shared
  // metrics with has_widths false.
  const FontMetrics& Font() {
    auto it = metrics_.find(gs_.font_key);
    if (it != metrics_.end()) return *it->second;
    static const FontMetrics kUnknown = [] {
      FontMetrics m;
      m.has_widths = false;
      return m;
    }();
    QPDFObjectHandle font = Lookup(resources_, "/Font", gs_.font_key);
    const FontMetrics* m = font.isDictionary() ? &fonts_.Get(font) : &kUnknown;
    metrics_.emplace(gs_.font_key, m);
    return *m;
  }

  void DrawForm(int index, const Operand& name) {
    constexpr std::size_t kMaxFormDepth = 8;  // deeper than any real document nests them
    // Forms are entered at most 8 deep; an operand that is not a name draws nothing.
    if (chain_.size() >= kMaxFormDepth || !name.IsName()) return;
    QPDFObjectHandle xobject = Lookup(resources_, "/XObject", name.text);
    if (!xobject.isStream()) return;
    // A form that draws itself, directly or through others, is not entered again.
    if (std::find(chain_.begin(), chain_.end(), xobject.getObjGen()) != chain_.end()) return;
    QPDFObjectHandle dict = xobject.getDict();
    if (dict.getKey("/Subtype").isNameAndEquals("/Image")) {
      // An image fills the unit square of its CTM, so its box is that square mapped to user space.
      out_.drawings.push_back(gs_.ctm.MapRect({0, 0, 1, 1}));
      return;
    }
    if (!dict.getKey("/Subtype").isNameAndEquals("/Form")) return;
    QPDFObjectHandle resources = dict.getKey("/Resources");
    PageContent content = ReadFormContent(xobject);
    GraphicsState inner = gs_;
    // The form's /Matrix applies before the CTM at the point of use; without one MatrixOf gives
    // the default Matrix.
    inner.ctm = MatrixOf(dict.getKey("/Matrix")).Then(gs_.ctm);
    const std::size_t before = out_.glyphs.size();
    const int use = static_cast<int>(out_.form_uses.size());
    // Added before walking, so nested uses get larger indexes than their parent and the nested
    // walker's form_ points at it.
    out_.form_uses.push_back({form_, index});
    // A form without /Resources uses those of the content that draws it. The nested walker works
    // on a copy of the state, so changes inside the form never reach this walker.
    Walker walker(resources.isDictionary() ? resources : resources_, content, fonts_, out_);
    std::vector<QPDFObjGen> chain = chain_;
    chain.push_back(xobject.getObjGen());
    // Nested uses that drew nothing have already removed themselves, so when no glyph was added
    // the last use is this one.
    walker.RunForm(inner, use, std::move(chain));
    // A use that drew no glyph (nor did the forms inside it) is of no interest.
    if (out_.glyphs.size() == before) out_.form_uses.pop_back();
  }

  void NextLine(double tx, double ty) {
    // Moves the line start by (tx, ty) in the current line's space and puts the text position
    // there: Td 0 -14 moves 14 units down the line's y axis.
    line_ = Matrix{1, 0, 0, 1, tx, ty}.Then(line_);
    tm_ = line_;
  }

  void Step(int index) {
    // Operators with a wrong operand count fall through to TracePath, which ignores them as well.
    const ContentOp& op = content_.ops[index];
    const std::vector<Operand>& a = op.operands;
    const std::string& name = op.op;
    if (name == "q") {
      stack_.push_back(gs_);
    } else if (name == "Q") {
      // An unbalanced Q is ignored.
      if (!stack_.empty()) {
        gs_ = stack_.back();
        stack_.pop_back();
      }
    } else if (name == "cm" && a.size() == 6) {
      gs_.ctm =
          Matrix{Num(a[0]), Num(a[1]), Num(a[2]), Num(a[3]), Num(a[4]), Num(a[5])}.Then(gs_.ctm);
    } else if (name == "g" || name == "rg" || name == "k" || name == "sc" || name == "scn") {
      gs_.fill = ColorFromOperands(a);
    } else if (name == "BT") {
      // Each text object restarts both text matrices; the rest of the text state carries over.
      tm_ = line_ = Matrix{};
    } else if (name == "Tf" && a.size() == 2) {
      gs_.font_key = a[0].IsName() ? a[0].text : "";
      gs_.size = Num(a[1]);
    } else if (name == "Tc" && a.size() == 1) {
      gs_.char_spacing = Num(a[0]);
    } else if (name == "Tw" && a.size() == 1) {
      gs_.word_spacing = Num(a[0]);
    } else if (name == "Tz" && a.size() == 1) {
      // Tz is a percentage: 50 stores 0.5.
      gs_.scale = Num(a[0]) / 100;
    } else if (name == "TL" && a.size() == 1) {
      gs_.leading = Num(a[0]);
    } else if (name == "Ts" && a.size() == 1) {
      gs_.rise = Num(a[0]);
    } else if (name == "Tr" && a.size() == 1) {
      gs_.render_mode = static_cast<int>(Num(a[0]));
    } else if (name == "Td" && a.size() == 2) {
      NextLine(Num(a[0]), Num(a[1]));
    } else if (name == "TD" && a.size() == 2) {
      // TD also sets the leading to minus its y offset, so a following T* repeats the same step.
      gs_.leading = -Num(a[1]);
      NextLine(Num(a[0]), Num(a[1]));
    } else if (name == "Tm" && a.size() == 6) {
      tm_ = line_ = Matrix{Num(a[0]), Num(a[1]), Num(a[2]), Num(a[3]), Num(a[4]), Num(a[5])};
    } else if (name == "T*") {
      NextLine(0, -gs_.leading);
    } else if (name == "Tj" && a.size() == 1) {
      Show(index, 0, a[0]);
    } else if (name == "'" && a.size() == 1) {
      // ' moves to the next line before showing; " first sets word and character spacing from its
      // operands.
      NextLine(0, -gs_.leading);
      Show(index, 0, a[0]);
    } else if (name == "\"" && a.size() == 3) {
      gs_.word_spacing = Num(a[0]);
      gs_.char_spacing = Num(a[1]);
      NextLine(0, -gs_.leading);
      Show(index, 0, a[2]);
    } else if (name == "TJ" && a.size() == 1 && a[0].IsArray()) {
      ShowArray(index, a[0]);
    } else if (name == "Do" && a.size() == 1) {
      DrawForm(index, a[0]);
    } else if (name == "EI") {
      // An inline image ends at EI and fills the unit square of the CTM.
      out_.drawings.push_back(gs_.ctm.MapRect({0, 0, 1, 1}));
    } else {
      TracePath(name, a);
    }
  }

  // Keeps the box of what paths paint, so that translated text growing downwards can stop at
  // a figure or a rule. A clipping path ("n") paints nothing.
  void TracePath(const std::string& name, const std::vector<Operand>& a) {
    // Each point is mapped by the CTM current when it is added.
    if ((name == "m" || name == "l") && a.size() == 2) {
      AddPathPoint(Num(a[0]), Num(a[1]));
    } else if ((name == "c" && a.size() == 6) || ((name == "v" || name == "y") && a.size() == 4)) {
      for (std::size_t i = 0; i + 1 < a.size(); i += 2) AddPathPoint(Num(a[i]), Num(a[i + 1]));
    } else if (name == "re" && a.size() == 4) {
      // re contributes its two opposite corners.
      AddPathPoint(Num(a[0]), Num(a[1]));
      AddPathPoint(Num(a[0]) + Num(a[2]), Num(a[1]) + Num(a[3]));
    } else if (name == "n" || IsPaint(name)) {
      // Painting keeps the box; n clears the path without keeping it, and operators such as h
      // change nothing.
      if (path_ && name != "n") out_.drawings.push_back(*path_);
      path_.reset();
    }
  }

  static bool IsPaint(const std::string& name) {
    static const std::set<std::string> kPaint = {"S", "s", "f", "F", "f*", "B", "B*", "b", "b*"};
    return kPaint.contains(name);
  }

  void AddPathPoint(double x, double y) {
    Point p = gs_.ctm.Apply({x, y});
    Rect r{p.x, p.y, p.x, p.y};
    path_ = path_ ? Rect{std::min(path_->x0, r.x0), std::min(path_->y0, r.y0),
                         std::max(path_->x1, r.x1), std::max(path_->y1, r.y1)}
                  : r;
  }

  void ShowArray(int index, const Operand& array) {
    for (std::size_t k = 0; k < array.items.size(); ++k) {
      const Operand& item = array.items[k];
      if (item.IsString()) {
        // The element index counts every array item, numbers included.
        Show(index, static_cast<int>(k), item);
      } else if (item.IsNumber()) {
        // A TJ number moves back by that many thousandths of the font size, scaled horizontally:
        // 500 at size 10 and scale 1 moves 5 units left.
        Advance(-item.number / 1000 * gs_.size * gs_.scale);
      }
    }
  }

  void Advance(double tx) { tm_ = Matrix{1, 0, 0, 1, tx, 0}.Then(tm_); }

  void Show(int index, int element, const Operand& str) {
    if (!str.IsString()) return;
    const std::string& bytes = str.text;
    const FontMetrics& font = Font();
    // Two-byte fonts read codes as big-endian pairs; a trailing odd byte is not shown.
    const int step = font.two_byte ? 2 : 1;
    for (std::size_t pos = 0; pos + step <= bytes.size(); pos += step) {
      int code = static_cast<unsigned char>(bytes[pos]);
      if (step == 2) code = code << 8 | static_cast<unsigned char>(bytes[pos + 1]);
      double w0 = font.Width(code);
      // Glyph space to user space: font size and horizontal scale with rise, then the text matrix,
      // then the CTM.
      Matrix trm =
          Matrix{gs_.size * gs_.scale, 0, 0, gs_.size, 0, gs_.rise}.Then(tm_).Then(gs_.ctm);
      WalkedGlyph g;
      g.src = {form_, index, element, static_cast<int>(pos), step, 0, tm_};
      // The box runs from descent to ascent and is at least 0.05 wide, so zero-width glyphs keep
      // some area.
      g.user_box = trm.MapRect({0, font.descent, std::max(w0, 0.05), font.ascent});
      g.origin = trm.Apply({0, 0});
      Point end = trm.Apply({1, 0});
      double len = std::hypot(end.x - g.origin.x, end.y - g.origin.y);
      g.baseline_dir =
          len > 0 ? Point{(end.x - g.origin.x) / len, (end.y - g.origin.y) / len} : Point{1, 0};
      Point up = trm.Apply({0, 1});
      // The effective size is the length of the mapped vertical unit, so Tf 12 under a CTM scaling
      // by 2 gives 24.
      g.size = std::hypot(up.x - g.origin.x, up.y - g.origin.y);
      g.font = font.base_font;
      g.color = gs_.fill;
      g.invisible = gs_.render_mode == 3 || gs_.render_mode == 7;
      g.widths_known = font.has_widths;
      auto text = font.unicode.find(code);
      if (text != font.unicode.end()) g.text = text->second;
      g.text_known = font.TextKnown(code);
      out_.glyphs.push_back(std::move(g));
      // Word spacing applies only to the single-byte code 32.
      bool space = step == 1 && code == 32;
      double advance = w0 * gs_.size + gs_.char_spacing + (space ? gs_.word_spacing : 0);
      // The TJ number moving as far as this glyph did: width 0.5 at size 10 with no spacing
      // advances 5 units, giving -500; at size 0 it stays 0.
      if (gs_.size != 0) out_.glyphs.back().src.adjust = -advance * 1000 / gs_.size;
      Advance(advance * gs_.scale);
    }
  }

  const PageContent& content_;
  QPDFObjectHandle resources_;
  FontCache& fonts_;
  WalkedPage& out_;
  int form_ = -1;
  std::vector<QPDFObjGen> chain_;
  std::map<std::string, const FontMetrics*> metrics_;
  GraphicsState gs_;
  std::vector<GraphicsState> stack_;
  // tm_ is the current text position; line_ is the start of the current line.
  Matrix tm_, line_;
  std::optional<Rect> path_;  // user space, of the path being built
};

}  // namespace

WalkedPage WalkText(QPDFPageObjectHelper& page, const PageContent& content, FontCache& fonts) {
  WalkedPage out;
  // The page walk starts from a default state with form_ -1, marking its glyphs as the page's own.
  Walker(page.getAttribute("/Resources", false), content, fonts, out).Run(GraphicsState{});
  return out;
}

}  // namespace velmdoc::engine
