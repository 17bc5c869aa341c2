#include "engine/font_subset.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/gofmt.h"
#include "engine/errors.h"
#include "engine/font_tables.h"
#include "engine/localized_forms.h"

namespace velmdoc::engine {
namespace {

template <typename T, void (*Destroy)(T*)>
struct HbDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Destroy(p);
  }
};
using Blob = std::unique_ptr<hb_blob_t, HbDeleter<hb_blob_t, hb_blob_destroy>>;
using Face = std::unique_ptr<hb_face_t, HbDeleter<hb_face_t, hb_face_destroy>>;
using Input =
    std::unique_ptr<hb_subset_input_t, HbDeleter<hb_subset_input_t, hb_subset_input_destroy>>;
using Plan = std::unique_ptr<hb_subset_plan_t, HbDeleter<hb_subset_plan_t, hb_subset_plan_destroy>>;

core::Error SubsetError(const std::string& what) {
  return core::KindErrorf(kErrWrite, "%s（字体子集：%s）", kErrWrite.text, what);
}

void AddUnicodes(const std::string& text, hb_set_t* set) {
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    if (c < 0x110000) hb_set_add(set, c);
  }
  // What line breaking may add (spaces and hyphens), and the stand-in the typesetter lays out
  // for an inline formula.
  for (hb_codepoint_t c : {0x20u, 0xA0u, 0x2Du, 0x2010u, 0xFFFCu}) hb_set_add(set, c);
}

// Only the layout rules horizontal text uses: the subsetter keeps every glyph the kept rules
// can reach. The localized forms, when they depend only on the character, are drawn through the
// character map instead (see CmapWith).
void KeepUsedFeatures(hb_subset_input_t* input,
                      const std::optional<std::map<hb_codepoint_t, hb_codepoint_t>>& forms) {
  hb_set_t* features = hb_subset_input_set(input, HB_SUBSET_SETS_LAYOUT_FEATURE_TAG);
  for (const char* tag : {"vert", "vrt2", "vkna", "vkrn", "vpal", "valt", "vhal", "vjmo"}) {
    hb_set_del(features, hb_tag_from_string(tag, 4));
  }
  if (!forms) return;
  hb_set_del(features, HB_TAG('l', 'o', 'c', 'l'));
  hb_set_t* glyphs = hb_subset_input_set(input, HB_SUBSET_SETS_GLYPH_INDEX);
  for (const auto& [c, glyph] : *forms) hb_set_add(glyphs, glyph);
}

// The subset's character map with the localized forms in place of the nominal glyphs.
std::string CmapWith(hb_subset_plan_t* plan, const hb_set_t* chars,
                     const std::map<hb_codepoint_t, hb_codepoint_t>& forms) {
  const hb_map_t* to_old = hb_subset_plan_unicode_to_old_glyph_mapping(plan);
  const hb_map_t* to_new = hb_subset_plan_old_to_new_glyph_mapping(plan);
  std::map<hb_codepoint_t, hb_codepoint_t> cmap;
  for (hb_codepoint_t c = HB_SET_VALUE_INVALID; hb_set_next(chars, &c);) {
    auto form = forms.find(c);
    hb_codepoint_t old = form != forms.end() ? form->second : hb_map_get(to_old, c);
    hb_codepoint_t glyph = old == HB_MAP_VALUE_INVALID ? old : hb_map_get(to_new, old);
    if (glyph != HB_MAP_VALUE_INVALID) cmap[c] = glyph;
  }
  return CmapTable(cmap);
}

// The characters of `chars` the subset does not draw itself, controls aside. The formulas'
// stand-in counts: it is never drawn, but the font pango takes for it sets its line's height.
FcCharSet* Missing(hb_face_t* subset, const hb_set_t* chars) {
  hb_set_t* covered = hb_set_create();
  hb_face_collect_unicodes(subset, covered);
  FcCharSet* missing = FcCharSetCreate();
  for (hb_codepoint_t c = HB_SET_VALUE_INVALID; hb_set_next(chars, &c);) {
    if (c >= 0x20 && !hb_set_has(covered, c)) FcCharSetAddChar(missing, c);
  }
  hb_set_destroy(covered);
  return missing;
}

// Adds to `config` the installed fonts that draw what the subset lacks, each the one the
// installed configuration puts first for the subset's family and `language`.
void AddFallbacks(FcConfig* config, const std::string& family, const std::string& language,
                  const FcCharSet* missing) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  FcLangSet* langs = FcLangSetCreate();
  gchar* lang = g_ascii_strdown(language.c_str(), -1);  // as pango gives it
  FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang));
  g_free(lang);
  FcPatternAddLangSet(pattern, FC_LANG, langs);
  FcLangSetDestroy(langs);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcFontSet* sorted = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
  FcFontSet* app = FcConfigGetFonts(config, FcSetApplication);
  FcCharSet* rest = FcCharSetCopy(const_cast<FcCharSet*>(missing));
  for (int i = 0; sorted != nullptr && app != nullptr && i < sorted->nfont; ++i) {
    if (FcCharSetCount(rest) == 0) break;
    FcCharSet* chars = nullptr;
    if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &chars) != FcResultMatch ||
        FcCharSetIntersectCount(chars, rest) == 0) {
      continue;
    }
    FcCharSet* left = FcCharSetSubtract(rest, chars);
    FcCharSetDestroy(rest);
    rest = left;
    FcPatternReference(sorted->fonts[i]);
    FcFontSetAdd(app, sorted->fonts[i]);
  }
  FcCharSetDestroy(rest);
  if (sorted != nullptr) FcFontSetDestroy(sorted);
  FcPatternDestroy(pattern);
}

// A fontconfig configuration of the subset and the fonts its missing characters fall back to:
// loading every installed font for each job costs more than the subsetting.
FcConfig* ConfigWith(const std::string& path, const std::string& family,
                     const std::string& language, const FcCharSet* missing) {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return nullptr;
  if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    FcConfigDestroy(config);
    return nullptr;
  }
  AddFallbacks(config, family, language, missing);
  return config;
}

// The PostScript name of `face`.
std::string PostScriptName(hb_face_t* face) {
  char postscript[128] = "";
  unsigned length = sizeof postscript;
  hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &length,
                      postscript);
  return postscript;
}

// `subset` with the tables of `replaced` in place of its own, as the bytes of a font file.
std::string Rebuilt(hb_face_t* subset, const std::map<hb_tag_t, std::string>& replaced) {
  Blob bytes(hb_face_reference_blob(subset));
  Face face(hb_face_create(bytes.get(), 0));
  Face builder(hb_face_builder_create());
  hb_tag_t tags[64];
  unsigned count = 64;
  hb_face_get_table_tags(face.get(), 0, &count, tags);
  for (unsigned i = 0; i < count; ++i) {
    if (replaced.count(tags[i])) continue;
    Blob table(hb_face_reference_table(face.get(), tags[i]));
    hb_face_builder_add_table(builder.get(), tags[i], table.get());
  }
  for (const auto& [tag, data] : replaced) {
    Blob table(hb_blob_create(data.data(), static_cast<unsigned>(data.size()),
                              HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr));
    hb_face_builder_add_table(builder.get(), tag, table.get());
  }
  Blob out(hb_face_reference_blob(builder.get()));
  unsigned size = 0;
  const char* data = hb_blob_get_data(out.get(), &size);
  return std::string(data, size);
}

// Writes the job's own scratch file `path`, which lives only as long as the job: neither
// atomic nor synced to disk.
core::Status WriteScratch(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path, errno));
  core::Status written = core::WriteAll(fd, data, path);
  ::close(fd);
  return written;
}

}  // namespace

std::optional<InstalledFont> FindInstalledFont(const std::string& family) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;
  FcChar8* path = nullptr;
  FcChar8* found = nullptr;
  int index = 0;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
            FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch &&
            g_ascii_strcasecmp(reinterpret_cast<const char*>(found), family.c_str()) == 0 &&
            FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch;
  std::optional<InstalledFont> out;
  if (ok) out = InstalledFont{reinterpret_cast<const char*>(path), index};
  FcPatternDestroy(match);
  return out;
}

struct SubsetFont::Impl {
  std::string family;
  PangoFontMap* font_map = nullptr;
  ~Impl() {
    if (font_map != nullptr) g_object_unref(font_map);
  }
};

SubsetFont::SubsetFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SubsetFont::~SubsetFont() = default;
void SubsetFont::LoadInstalledFonts() { FcInit(); }
PangoFontMap* SubsetFont::font_map() const { return impl_->font_map; }
const std::string& SubsetFont::family() const { return impl_->family; }

core::Result<std::unique_ptr<SubsetFont>> SubsetFont::Create(const std::string& family,
                                                             const std::string& text,
                                                             const std::string& language,
                                                             const std::string& path) {
  std::optional<InstalledFont> font = FindInstalledFont(family);
  if (!font) return core::Fail(SubsetError("未安装 " + family));
  const std::string& file = font->file;
  Blob blob(hb_blob_create_from_file_or_fail(file.c_str()));
  if (!blob) return core::Fail(SubsetError("无法读取 " + file));
  Face face(hb_face_create(blob.get(), static_cast<unsigned>(font->index)));
  Input input(hb_subset_input_create_or_fail());
  if (!input) return core::Fail(SubsetError("harfbuzz"));
  AddUnicodes(text, hb_subset_input_unicode_set(input.get()));
  // Subroutines are left out: finding which ones the glyphs use costs a CJK font several times
  // more than the cut itself, and cairo subsets what it embeds again.
  hb_subset_input_set_flags(input.get(),
                            HB_SUBSET_FLAGS_NO_HINTING | HB_SUBSET_FLAGS_DESUBROUTINIZE);
  const hb_set_t* chars = hb_subset_input_unicode_set(input.get());
  auto forms = LocalizedForms(face.get(), chars, language);
  KeepUsedFeatures(input.get(), forms);
  Plan plan(hb_subset_plan_create_or_fail(face.get(), input.get()));
  Face subset(plan ? hb_subset_plan_execute_or_fail(plan.get()) : nullptr);
  if (!subset) return core::Fail(SubsetError("harfbuzz 无法处理 " + file));
  // A family name no installed font has, so the font map cannot pick the full font instead;
  // one word, so that a font description does not read its digits as a size.
  static std::atomic<int> serial{0};
  auto impl = std::make_unique<Impl>();
  impl->family = core::Sprintf("VelmdocSubset%dn%d", static_cast<int>(getpid()), ++serial);
  std::map<hb_tag_t, std::string> tables{
      {HB_TAG('n', 'a', 'm', 'e'), NameTable(impl->family, PostScriptName(subset.get()))}};
  if (forms && !forms->empty()) {
    tables[HB_TAG('c', 'm', 'a', 'p')] = CmapWith(plan.get(), chars, *forms);
  }
  TRY_WRAP(WriteScratch(path, Rebuilt(subset.get(), tables)), "engine: subset font");
  FcCharSet* missing = Missing(subset.get(), chars);
  FcConfig* config = ConfigWith(path, impl->family, language, missing);
  FcCharSetDestroy(missing);
  if (config == nullptr) return core::Fail(SubsetError("fontconfig"));
  impl->font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(impl->font_map), config);
  FcConfigDestroy(config);
  return std::unique_ptr<SubsetFont>(new SubsetFont(std::move(impl)));
}

}  // namespace velmdoc::engine
