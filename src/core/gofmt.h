// Go-style formatting for the system's fixed texts: %s %d %q %v %x %w and %%.
// Errorf keeps every %w argument as a testable cause.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmdoc::core {

// strconv.Quote: double quotes, backslash escapes for quotes, backslashes and
// non-printable runes, \x escapes for invalid UTF-8; printable Unicode as is.
std::string Quote(std::string_view s);

// One argument of Sprintf/Errorf.
class FmtArg {
 public:
  FmtArg(std::string_view s) : kind_(kText), text_(s) {}
  FmtArg(const std::string& s) : kind_(kText), text_(s) {}
  FmtArg(const char* s) : kind_(kText), text_(s) {}
  FmtArg(bool b) : kind_(kText), text_(b ? "true" : "false") {}
  FmtArg(int v) : kind_(kInt), int_(v) {}
  FmtArg(long v) : kind_(kInt), int_(v) {}
  FmtArg(long long v) : kind_(kInt), int_(v) {}
  FmtArg(unsigned v) : kind_(kUint), uint_(v) {}
  FmtArg(unsigned long v) : kind_(kUint), uint_(v) {}
  FmtArg(unsigned long long v) : kind_(kUint), uint_(v) {}
  FmtArg(double v);
  FmtArg(const Error& e) : kind_(kError), text_(e.text()), error_(&e) {}

  enum Kind { kText, kInt, kUint, kError };
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  const Error* error_ = nullptr;
};

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);
Error Errorf(const ErrorKind* kind, std::string_view format, std::initializer_list<FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Sprintf(format, {FmtArg(args)...});
}

// An error whose text is the formatted text; %w arguments become causes.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return Errorf(nullptr, format, {FmtArg(args)...});
}

// Same, with a kind of its own (the error Is() `kind` as well as each wrapped cause).
template <typename... A>
Error KindErrorf(const ErrorKind& kind, std::string_view format, const A&... args) {
  return Errorf(&kind, format, {FmtArg(args)...});
}

}  // namespace velmdoc::core
