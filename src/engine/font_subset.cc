#include "engine/font_subset.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "core/files.h"
#include "core/gofmt.h"
#include "engine/errors.h"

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

core::Error SubsetError(const std::string& what) {
  return core::KindErrorf(kErrWrite, "%s（字体子集：%s）", kErrWrite.text, what);
}

// The file and face index fontconfig picks for `family`, if that family is installed.
bool FindFont(const std::string& family, std::string& file, int& index) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return false;
  FcChar8* path = nullptr;
  FcChar8* found = nullptr;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
            FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch &&
            g_ascii_strcasecmp(reinterpret_cast<const char*>(found), family.c_str()) == 0 &&
            FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch;
  if (ok) file = reinterpret_cast<const char*>(path);
  FcPatternDestroy(match);
  return ok;
}

void AddUnicodes(const std::string& text, hb_set_t* set) {
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    if (c < 0x110000) hb_set_add(set, c);
  }
  // What line breaking may add: spaces and hyphens.
  for (hb_codepoint_t c : {0x20u, 0xA0u, 0x2Du, 0x2010u}) hb_set_add(set, c);
}

void PutU16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// A 'name' table naming the font `family` (Windows Unicode records, which fontconfig reads);
// the PostScript name, which the PDF shows, stays the original's.
std::string NameTable(const std::string& family, const std::string& postscript) {
  const std::pair<unsigned, std::string> names[] = {
      {1, family}, {2, "Regular"}, {4, family}, {6, postscript.empty() ? family : postscript}};
  std::string strings;
  std::string records;
  for (const auto& [id, text] : names) {
    std::string utf16;
    for (char c : text) PutU16(utf16, static_cast<unsigned char>(c) == ' ' && id == 6 ? '-' : c);
    for (unsigned v : {3u, 1u, 0x409u, id, static_cast<unsigned>(utf16.size()),
                       static_cast<unsigned>(strings.size())}) {
      PutU16(records, v);
    }
    strings += utf16;
  }
  std::string out;
  PutU16(out, 0);
  PutU16(out, static_cast<unsigned>(std::size(names)));
  PutU16(out, static_cast<unsigned>(6 + records.size()));
  return out + records + strings;
}

// `subset` with its name table replaced, as the bytes of a font file.
std::string Renamed(hb_face_t* subset, const std::string& family) {
  Blob bytes(hb_face_reference_blob(subset));
  Face face(hb_face_create(bytes.get(), 0));
  Face builder(hb_face_builder_create());
  hb_tag_t tags[64];
  unsigned count = 64;
  hb_face_get_table_tags(face.get(), 0, &count, tags);
  for (unsigned i = 0; i < count; ++i) {
    if (tags[i] == HB_TAG('n', 'a', 'm', 'e')) continue;
    Blob table(hb_face_reference_table(face.get(), tags[i]));
    hb_face_builder_add_table(builder.get(), tags[i], table.get());
  }
  char postscript[128] = "";
  unsigned length = sizeof postscript;
  hb_ot_name_get_utf8(face.get(), HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &length,
                      postscript);
  std::string name = NameTable(family, postscript);
  Blob name_blob(hb_blob_create(name.data(), static_cast<unsigned>(name.size()),
                                HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr));
  hb_face_builder_add_table(builder.get(), HB_TAG('n', 'a', 'm', 'e'), name_blob.get());
  Blob out(hb_face_reference_blob(builder.get()));
  unsigned size = 0;
  const char* data = hb_blob_get_data(out.get(), &size);
  return std::string(data, size);
}

}  // namespace

struct SubsetFont::Impl {
  std::string family;
  PangoFontMap* font_map = nullptr;
  ~Impl() {
    if (font_map != nullptr) g_object_unref(font_map);
  }
};

SubsetFont::SubsetFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SubsetFont::~SubsetFont() = default;
PangoFontMap* SubsetFont::font_map() const { return impl_->font_map; }
const std::string& SubsetFont::family() const { return impl_->family; }

core::Result<std::unique_ptr<SubsetFont>> SubsetFont::Create(const std::string& family,
                                                             const std::string& text,
                                                             const std::string& path) {
  std::string file;
  int index = 0;
  if (!FindFont(family, file, index)) return core::Fail(SubsetError("未安装 " + family));
  Blob blob(hb_blob_create_from_file_or_fail(file.c_str()));
  if (!blob) return core::Fail(SubsetError("无法读取 " + file));
  Face face(hb_face_create(blob.get(), static_cast<unsigned>(index)));
  Input input(hb_subset_input_create_or_fail());
  if (!input) return core::Fail(SubsetError("harfbuzz"));
  AddUnicodes(text, hb_subset_input_unicode_set(input.get()));
  hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING);
  Face subset(hb_subset_or_fail(face.get(), input.get()));
  if (!subset) return core::Fail(SubsetError("harfbuzz 无法处理 " + file));
  // A family name no installed font has, so the font map cannot pick the full font instead;
  // one word, so that a font description does not read its digits as a size.
  static std::atomic<int> serial{0};
  auto impl = std::make_unique<Impl>();
  impl->family = core::Sprintf("VelmdocSubset%dn%d", static_cast<int>(getpid()), ++serial);
  TRY_WRAP(core::WriteFileAtomic(path, Renamed(subset.get(), impl->family), 0600),
           "engine: subset font");
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr ||
      !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    if (config != nullptr) FcConfigDestroy(config);
    return core::Fail(SubsetError("fontconfig"));
  }
  impl->font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(impl->font_map), config);
  FcConfigDestroy(config);
  return std::unique_ptr<SubsetFont>(new SubsetFont(std::move(impl)));
}

}  // namespace velmdoc::engine
