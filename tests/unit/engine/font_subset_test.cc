#include "engine/font_subset.h"

#include <gtest/gtest.h>
#include <hb.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using velmdoc::testing::TempDir;

template <typename T, void (*Destroy)(T*)>
struct HbDeleter {
  void operator()(T* p) const { Destroy(p); }
};
using Font = std::unique_ptr<hb_font_t, HbDeleter<hb_font_t, hb_font_destroy>>;

Font FileFont(const std::string& path, int index = 0) {
  hb_blob_t* blob = hb_blob_create_from_file(path.c_str());
  hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(index));
  Font font(hb_font_create(face));
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return font;
}

// What each glyph of `text` shaped in `language` looks like: its advance and ink box.
std::vector<std::vector<int>> Drawn(hb_font_t* font, const std::string& text,
                                    const std::string& language) {
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.c_str(), -1, 0, -1);
  hb_buffer_guess_segment_properties(buffer);
  hb_buffer_set_language(buffer, hb_language_from_string(language.c_str(), -1));
  hb_shape(font, buffer, nullptr, 0);
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
  std::vector<std::vector<int>> out;
  for (unsigned i = 0; i < n; ++i) {
    hb_glyph_extents_t e{};
    hb_font_get_glyph_extents(font, info[i].codepoint, &e);
    out.push_back({pos[i].x_advance, e.x_bearing, e.y_bearing, e.width, e.height});
  }
  hb_buffer_destroy(buffer);
  return out;
}

// The subset leaves out the rules that pick a region's forms of shared characters (quotes,
// dashes, ideographs drawn differently per region), so it must draw those forms directly: the
// same glyphs the full font draws in the target language, in Han and in Latin runs.
TEST(FontSubsetTest, TheSubsetDrawsTheTargetLanguagesOwnForms) {
  struct Case {
    std::string family, language;
  };
  const Case cases[] = {{"Noto Sans CJK SC", "zh-CN"},
                        {"Noto Sans CJK JP", "ja"},
                        {"Noto Sans CJK KR", "ko"},
                        {"Noto Sans CJK TC", "zh-TW"}};
  const std::string runs[] = {"“直角”——述语，次；“骨”…！", "“quote” — a, b; c…",
                              "0123 (x) [7,8] 100%"};
  std::string text;
  for (const std::string& r : runs) text += r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    std::optional<InstalledFont> installed = FindInstalledFont(c.family);
    if (!installed) GTEST_SKIP() << c.family << " is not installed";
    Font full = FileFont(installed->file, installed->index);
    TempDir dir;
    auto subset = SubsetFont::Create(c.family, text, c.language, dir.Join("subset.otf"));
    ASSERT_TRUE(subset.has_value()) << subset.error().text();
    Font cut = FileFont(dir.Join("subset.otf"));
    for (const std::string& r : runs) {
      SCOPED_TRACE(r);
      EXPECT_EQ(Drawn(cut.get(), r, c.language), Drawn(full.get(), r, c.language));
    }
  }
}

}  // namespace
}  // namespace velmdoc::engine
