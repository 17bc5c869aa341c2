// The translation font cut down to the characters a job's translations use (harfbuzz's
// subsetter keeps their outlines, metrics and the layout rules horizontal text in the target
// language uses), put under a family name of its own into a font map of the job's own, which
// holds besides it only the installed fonts its missing characters fall back to. cairo embeds
// what it draws from that font as it would from the full one, at a fraction of the size.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

typedef struct _PangoFontMap PangoFontMap;

namespace velmdoc::engine {

struct InstalledFont {
  std::string file;
  int index = 0;  // face in a collection
};
// The font fontconfig picks for `family`, if that family is installed.
std::optional<InstalledFont> FindInstalledFont(const std::string& family);

class SubsetFont {
 public:
  // Writes the subset of the font fontconfig picks for `family` holding the characters of
  // `text`, with the layout rules pango applies to them in `language`, to `path`. Fails when
  // no installed font has that family or harfbuzz cannot cut it.
  static core::Result<std::unique_ptr<SubsetFont>> Create(const std::string& family,
                                                          const std::string& text,
                                                          const std::string& language,
                                                          const std::string& path);
  ~SubsetFont();

  // Loads fontconfig's list of the installed fonts, which Create needs (once per process), so
  // that a job can have it done on another thread while it parses.
  static void LoadInstalledFonts();

  // Finds the subset under family(); characters it lacks fall back to the installed fonts.
  PangoFontMap* font_map() const;
  const std::string& family() const;

 private:
  struct Impl;
  explicit SubsetFont(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmdoc::engine
