#include "engine/localized_forms.h"

#include <set>
#include <vector>

namespace velmdoc::engine {
namespace {

// The glyph of each of `chars` shaped as one run of `script` in `language`, or an empty vector
// when a character does not come out as one glyph of its own. Ligatures and contextual rules
// are off: neighbours in this list are not neighbours in any text.
std::vector<hb_codepoint_t> ShapeRun(hb_font_t* font, const std::vector<hb_codepoint_t>& chars,
                                     hb_script_t script, hb_language_t language, bool localized) {
  std::vector<hb_feature_t> features;
  for (const char* tag : {"liga", "clig", "calt", "rlig"}) {
    features.push_back(
        {hb_tag_from_string(tag, 4), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END});
  }
  if (!localized) {
    features.push_back(
        {HB_TAG('l', 'o', 'c', 'l'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END});
  }
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_codepoints(buffer, chars.data(), static_cast<int>(chars.size()), 0, -1);
  hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
  hb_buffer_set_script(buffer, script);
  hb_buffer_set_language(buffer, language);
  hb_shape(font, buffer, features.data(), static_cast<unsigned>(features.size()));
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
  std::vector<hb_codepoint_t> out;
  if (n == chars.size()) {
    for (unsigned i = 0; i < n && info[i].cluster == i; ++i) out.push_back(info[i].codepoint);
    if (out.size() != n) out.clear();
  }
  hb_buffer_destroy(buffer);
  return out;
}

// The scripts pango may shape `chars` in: their own, with shared characters (punctuation,
// digits) taking the script of the text around them.
std::set<hb_script_t> RunScripts(const std::vector<hb_codepoint_t>& chars) {
  std::set<hb_script_t> scripts;
  for (hb_codepoint_t c : chars) {
    hb_script_t s = hb_unicode_script(hb_unicode_funcs_get_default(), c);
    if (s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN) {
      scripts.insert(s);
    }
  }
  if (scripts.empty()) scripts.insert(HB_SCRIPT_COMMON);
  return scripts;
}

}  // namespace

std::optional<std::map<hb_codepoint_t, hb_codepoint_t>> LocalizedForms(
    hb_face_t* face, const hb_set_t* chars, const std::string& language) {
  std::vector<hb_codepoint_t> list;
  for (hb_codepoint_t c = HB_SET_VALUE_INVALID; hb_set_next(chars, &c);) list.push_back(c);
  hb_font_t* font = hb_font_create(face);
  hb_language_t lang = hb_language_from_string(language.c_str(), -1);
  std::optional<std::vector<hb_codepoint_t>> first;  // localized glyphs in the first script
  std::map<hb_codepoint_t, hb_codepoint_t> forms;
  bool ok = true;
  for (hb_script_t script : RunScripts(list)) {
    std::vector<hb_codepoint_t> with = ShapeRun(font, list, script, lang, true);
    std::vector<hb_codepoint_t> without = ShapeRun(font, list, script, lang, false);
    ok = !with.empty() && !without.empty() && (!first || *first == with);
    for (std::size_t i = 0; ok && i < list.size(); ++i) {
      hb_codepoint_t nominal = 0;
      hb_font_get_nominal_glyph(font, list[i], &nominal);
      ok = without[i] == nominal;
      if (with[i] != without[i]) forms[list[i]] = with[i];
    }
    if (!ok) break;
    first = std::move(with);
  }
  hb_font_destroy(font);
  if (!ok) return std::nullopt;
  return forms;
}

}  // namespace velmdoc::engine
