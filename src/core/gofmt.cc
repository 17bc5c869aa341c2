/*
 * Formats text the way Go's fmt and strconv do for a small set of verbs. Quote walks its input
 * rune by rune with a local UTF-8 decoder, copying printable runes and escaping the rest. Format
 * scans the format string and consumes one FmtArg per verb through AppendArg. For Errorf it also
 * collects each %w argument that carries an Error, and those become causes through
 * Error::WithCauses.
 */
#include "core/gofmt.h"

#include <fmt/format.h>

#include <cstdint>

namespace velmdoc::core {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or -1 for an invalid byte.
std::pair<std::int32_t, int> DecodeRune(std::string_view s, std::size_t i) {
  // `min` rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates are refused, and
  // every failure reports length 1 so the caller escapes one byte and resumes at the next.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int len = 0;
  std::int32_t r = 0;
  std::int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Approximates Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Control, format, separator (other than U+0020) and non-characters are not.
bool IsPrintRune(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x1680: case 0x180E: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators and embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, isolates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotation
  // Masking the low bit catches the last two code points of every plane: U+FFFE, U+FFFF, U+1FFFE
  // and so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

void AppendEscapedRune(std::string& out, std::int32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    out += fmt::format("\\x{:02x}", r);
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", r);
  } else {
    out += fmt::format("\\U{:08x}", r);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      // The lone byte 0xFF, for instance, becomes the four characters \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      AppendEscapedRune(out, r);
    }
    i += len;
  }
  out += '"';
  return out;
}

// fmt's "{}" gives the shortest text that reads back as the same double, so 0.1 prints as "0.1".
FmtArg::FmtArg(double v) : kind_(kText), text_(fmt::format("{}", v)) {}

namespace {

void AppendArg(std::string& out, char verb, const FmtArg& a) {
  switch (verb) {
    case 'q':
      out += Quote(a.text());
      return;
    case 'x':
      if (a.kind() == FmtArg::kInt) {
        out += fmt::format("{:x}", a.int_value());
      } else if (a.kind() == FmtArg::kUint) {
        out += fmt::format("{:x}", a.uint_value());
      } else {
        // Text is hex-encoded byte by byte, so "hi" gives "6869".
        for (unsigned char c : a.text()) out += fmt::format("{:02x}", c);
      }
      return;
    // Every other verb, including unknown ones, prints the plain value.
    default:  // s d v w
      if (a.kind() == FmtArg::kInt) {
        out += fmt::format("{}", a.int_value());
      } else if (a.kind() == FmtArg::kUint) {
        out += fmt::format("{}", a.uint_value());
      } else {
        out += a.text();
      }
  }
}

std::string Format(std::string_view format, std::initializer_list<FmtArg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last character is copied literally.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // More verbs than arguments prints, for example, "%!d(MISSING)"; leftover arguments are
    // ignored.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, verb, *next);
    // Only %w records a cause, and only for an argument built from an Error; %w on text just
    // prints it.
    if (verb == 'w' && wrapped != nullptr && next->error() != nullptr) {
      wrapped->push_back(*next->error());
    }
    ++next;
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

Error Errorf(const ErrorKind* kind, std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = Format(format, args, &wrapped);
  // The collected causes go to the new error together with `kind`, which the plain Errorf passes
  // as null.
  return Error::WithCauses(std::move(text), std::move(wrapped), kind);
}

}  // namespace velmdoc::core
