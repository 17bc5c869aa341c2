#include "config/config_toml.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>

#include "config/config_fields.h"
#include "core/crypto.h"
#include "core/gofmt.h"
#include "core/strings.h"

namespace velmdoc::config {
namespace {

struct Line {
  std::string_view key;
  std::string_view comment;
};

struct Section {
  std::string_view header;
  std::vector<Line> lines;
};

const std::vector<Section>& Layout() {
  static const std::vector<Section> kLayout = {
      {"# --- General ---",
       {{"locale", ""},
        {"close_to_tray", "default: true"},
        {"launch_at_login", ""},
        {"context_menu_enabled", "Windows only"}}},
      {"# --- Conversion ---",
       {{"md_flavor", "gfm | markdown"},
        {"image_dir_name", "subdirectory for extracted images"},
        {"recursive", "include subdirectories on folder import"},
        {"max_workers", ""},
        {"preflight_hint_on_add", "show format check prompt on file add"},
        {"last_output_dir", ""}}},
      {"# --- PDF Engine ---",
       {{"pdf_engine", "poppler | builtin"},
        {"pdf_fallback_to_builtin", "auto-downgrade on failure"},
        {"pdf_scan_mode", "text_only | auto_ocr | media_only"},
        {"pdf_image_handling", "ocr | media"}}},
      {"# --- OCR ---",
       {{"ocr_enabled", ""},
        {"word_image_ocr", "OCR embedded images in Word docs"},
        {"min_output_chars", "minimum chars before auto-OCR kicks in"},
        {"office_repair_enabled", ""}}},
      {"# --- PDF Translator ---",
       {{"pdf_translator_engine_kind", "PDFMathTranslate-Next | PDFMathTranslate | velmdoc-engine"},
        {"pdf_translator_model", "KESTO model ID"},
        {"pdf_translator_source_lang", "auto | en | zh-CN | ja | ko | ..."},
        {"pdf_translator_target_lang", ""},
        {"pdf_translator_output_kind", "translated | bilingual | both"},
        {"pdf_translator_layout_mode", "side_by_side | top_bottom"},
        {"pdf_translator_no_watermark", ""},
        {"pdf_translator_translate_table", "requires table-det model"},
        {"pdf_translator_ocr_workaround", ""},
        {"pdf_translator_auto_glossary", ""},
        {"pdf_translator_compat", ""},
        {"pdf_translator_scan_policy", "fail | fallback | force"},
        {"pdf_translator_request_concurrency", ""},
        {"pdf_translator_request_timeout_sec", ""},
        {"pdf_translator_qps", ""},
        {"pdf_translator_timeout_sec", ""},
        {"pdf_translator_custom_font", "absolute path to .ttf, or empty"},
        {"pdf_translator_glossary", "multi-line: source => target per line"}}},
      {"# --- Object Storage (Image Hosting) ---",
       {{"oss_provider", "aliyun | tencent | s3 | r2 | minio"},
        {"oss_region", ""},
        {"oss_endpoint", "overrides default region endpoint"},
        {"oss_bucket", ""},
        {"oss_access_key_id", ""},
        {"oss_access_key_secret", ""},
        {"oss_path_prefix", "e.g. velmdoc/images/"},
        {"use_image_hosting", ""}}},
      {"# --- API ---",
       {{"api_base_url", ""},
        {"kesto_api_key", ""},
        {"kesto_api_url", ""},
        {"velmdoc_ai_model", "last selected OPEN KESTO AI model"},
        {"obsidian_vault_path", ""},
        {"agent_custom", ""},
        {"agent_base_url", ""},
        {"agent_api_key", ""},
        {"agent_model", ""},
        {"agent_models", ""},
        {"agent_protocol", "anthropic | openai"},
        {"agent_runtime", "builtin | codex | claude"},
        {"translation_custom", ""},
        {"translation_base_url", ""},
        {"translation_api_key", ""},
        {"translation_model", ""},
        {"translation_models", ""}}},
      {"# --- CLI / HTTP API ---", {{"cli_enabled", ""}, {"cli_port", ""}, {"cli_token", ""}}},
      {"# --- UI Layout (automatically managed) ---",
       {{"convert_panel_left_width", ""}, {"convert_panel_right_width", ""}}},
      {"# --- Internal (managed by the app — do not edit) ---",
       {{"access_token", ""},
        {"refresh_token", ""},
        {"token_expires", ""},
        {"user_id", ""},
        {"is_admin", ""},
        {"privacy_policy_accepted_at", ""}}},
  };
  return kLayout;
}

bool NeedsBytesForm(std::string_view text) {
  return !core::IsValidUTF8(text) || text.starts_with(kRawBytesMarker);
}

std::string BytesForm(std::string_view text) {
  return "\"" + std::string(kRawBytesMarker) + core::Base64URLEncode(text) + "\"";
}

// A basic string: backslash, quote and control characters escaped, other characters as they are.
std::string Quoted(std::string_view text) {
  if (NeedsBytesForm(text)) return BytesForm(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
      continue;
    }
    // C1 controls (U+0080..U+009F) are two bytes: 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{:04X}", next);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// The multi-line literal form keeps a text unchanged only when it has no closing delimiter
// inside and no control characters other than tab and line feed (a carriage return could
// be normalised away by a reader).
bool FitsMultiLineLiteral(std::string_view text) {
  if (text.find("'''") != std::string_view::npos) return false;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
  }
  return true;
}

std::string FormatField(const Config& cfg, const internal::Field& field) {
  return std::visit([&](auto member) { return FormatTOMLValue(cfg.*member); }, field.member);
}

std::string Unmark(std::string text) {
  if (!text.starts_with(kRawBytesMarker)) return text;
  auto bytes = core::Base64URLDecode(std::string_view(text).substr(kRawBytesMarker.size()));
  // A hand-written value that merely looks marked is kept as written.
  if (!bytes) return text;
  return *std::move(bytes);
}

core::Error WrongType(std::string_view key) {
  return core::Errorf("config: toml: value of %q has the wrong type", key);
}

core::Status DecodeNode(const toml::node& node, const internal::Field& field, Config& cfg) {
  return std::visit(
      [&](auto member) -> core::Status {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          const auto* v = node.as_string();
          if (!v) return core::Fail(WrongType(field.toml_key));
          cfg.*member = Unmark(v->get());
        } else if constexpr (std::is_same_v<T, bool>) {
          const auto* v = node.as_boolean();
          if (!v) return core::Fail(WrongType(field.toml_key));
          cfg.*member = v->get();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          const auto* v = node.as_integer();
          if (!v) return core::Fail(WrongType(field.toml_key));
          cfg.*member = v->get();
        } else {
          const auto* arr = node.as_array();
          if (!arr) return core::Fail(WrongType(field.toml_key));
          std::vector<std::string> list;
          for (const toml::node& elem : *arr) {
            const auto* v = elem.as_string();
            if (!v) return core::Fail(WrongType(field.toml_key));
            list.push_back(Unmark(v->get()));
          }
          cfg.*member = std::move(list);
        }
        return core::Ok();
      },
      field.member);
}

}  // namespace

std::string FormatTOMLValue(std::int64_t v) { return std::to_string(v); }

std::string FormatTOMLValue(bool v) { return v ? "true" : "false"; }

std::string FormatTOMLValue(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (text.find('\n') != std::string_view::npos && !NeedsBytesForm(text) &&
      FitsMultiLineLiteral(text)) {
    return "'''\n" + std::string(text) + "'''";
  }
  return Quoted(text);
}

std::string FormatTOMLValue(const char* text) { return FormatTOMLValue(std::string_view(text)); }

std::string FormatTOMLValue(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quoted(list[i]);
  }
  out += "]";
  return out;
}

std::string MarshalTOML(const Config& cfg) {
  std::string out =
      "# Velmdoc Configuration\n"
      "# Edit with care — invalid values will be reset to defaults on next launch.\n"
      "\n";
  bool first = true;
  for (const Section& section : Layout()) {
    if (!first) out += "\n";
    first = false;
    out += section.header;
    out += "\n";
    for (const Line& line : section.lines) {
      const internal::Field* field = internal::FindField(line.key);
      out += line.key;
      out += " = ";
      out += FormatField(cfg, *field);
      if (!line.comment.empty()) {
        out += "  # ";
        out += line.comment;
      }
      out += "\n";
    }
  }
  return out;
}

core::Result<Config> DecodeTOML(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& err) {
    return core::Fail(core::Errorf("config: toml: %s", std::string(err.description())));
  }
  Config cfg;
  for (const internal::Field& field : internal::Fields()) {
    const toml::node* node = table.get(field.toml_key);
    if (node == nullptr) continue;
    TRY(DecodeNode(*node, field, cfg));
  }
  return cfg;
}

}  // namespace velmdoc::config
