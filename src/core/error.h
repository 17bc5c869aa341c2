// Errors are values: a kind (static identity), a text, and wrapped causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmdoc::core {

// A static identity that errors can be tested against with Is(). Declare kinds as
// `inline constexpr ErrorKind kErrX{"module: default text"};` and compare by address. A kind
// the front end must recognise also names a stable code: `{"module: text", "some_code"}`.
struct ErrorKind {
  const char* text;
  const char* code = nullptr;
};

class Error {
 public:
  // A plain error with no kind of its own.
  explicit Error(std::string text);
  // An error of `kind` with the kind's text.
  explicit Error(const ErrorKind& kind);
  // An error of `kind` with a text of its own.
  Error(const ErrorKind& kind, std::string text);

  // "context: cause". The result wraps `cause`, so Is() still finds its kinds.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with an explicit text that wraps `causes` (the %w form of Errorf).
  static Error WithCauses(std::string text, std::vector<Error> causes,
                          const ErrorKind* kind = nullptr);
  // All causes, one per line; Is() finds a kind in any of them.
  static Error Join(std::vector<Error> errors);
  // An operating-system error: "op path: strerror" whose kind follows errno
  // (kErrNotExist, kErrExist, kErrPermission, else kErrSystem).
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  const std::string& text() const;
  const ErrorKind* kind() const;
  const std::vector<Error>& causes() const;
  // The errno of the innermost system error in the chain, or 0.
  int sys_errno() const;

  // True if this error or any cause (depth first) has `kind`.
  bool Is(const ErrorKind& kind) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

// Kinds shared across modules.
inline constexpr ErrorKind kErrNotExist{"file does not exist"};
inline constexpr ErrorKind kErrExist{"file already exists"};
inline constexpr ErrorKind kErrPermission{"permission denied"};
inline constexpr ErrorKind kErrSystem{"system error"};
inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kErrInvalidArgument{"invalid argument"};

}  // namespace velmdoc::core
