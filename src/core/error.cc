/*
 * Errors are immutable nodes shared by pointer, so copying an Error copies only the pointer. Each
 * constructor or factory builds one node with an optional kind, its full text, wrapped causes and
 * an errno. Queries walk the cause tree depth first, so kinds and errno are still found after any
 * amount of wrapping.
 */
#include "core/error.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace velmdoc::core {

struct Error::Node {
  const ErrorKind* kind = nullptr;
  std::string text;
  std::vector<Error> causes;
  int sys_errno = 0;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{nullptr, std::move(text), {}, 0})) {}

Error::Error(const ErrorKind& kind)
    : node_(std::make_shared<const Node>(Node{&kind, kind.text, {}, 0})) {}

Error::Error(const ErrorKind& kind, std::string text)
    : node_(std::make_shared<const Node>(Node{&kind, std::move(text), {}, 0})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  // The text already contains the cause's text, so text() never walks causes; Wrap("open", e)
  // reads "open: " followed by e's text.
  return Error(std::make_shared<const Node>(Node{nullptr, std::move(text), {cause}, 0}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes, const ErrorKind* kind) {
  return Error(std::make_shared<const Node>(Node{kind, std::move(text), std::move(causes), 0}));
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (const Error& e : errors) {
    // An empty list gives an empty text and no causes.
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return WithCauses(std::move(text), std::move(errors));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  const ErrorKind* kind = &kErrSystem;
  switch (err) {
    case ENOENT:
      kind = &kErrNotExist;
      break;
    case EEXIST:
    case ENOTEMPTY:
      kind = &kErrExist;
      break;
    case EACCES:
    case EPERM:
      kind = &kErrPermission;
      break;
    default:
      break;
  }
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  char buf[256];
  // This is the strerror_r form that returns a char*, which may point into buf or to a static
  // text; either way it is copied here.
  std::string reason = strerror_r(err, buf, sizeof buf);
  // strerror texts start with a capital; system texts here are lower-case like the rest.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  text += reason;
  return Error(std::make_shared<const Node>(Node{kind, std::move(text), {}, err}));
}

const std::string& Error::text() const { return node_->text; }
const ErrorKind* Error::kind() const { return node_->kind; }
const std::vector<Error>& Error::causes() const { return node_->causes; }

int Error::sys_errno() const {
  // The node's own errno wins. Otherwise the first cause with one, depth first, decides, so in a
  // Join the earliest system error is reported.
  if (node_->sys_errno != 0) return node_->sys_errno;
  for (const Error& c : node_->causes) {
    if (int e = c.sys_errno(); e != 0) return e;
  }
  return 0;
}

bool Error::Is(const ErrorKind& kind) const {
  // Kinds are compared by address, so a separate ErrorKind with the same text never matches.
  if (node_->kind == &kind) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(kind)) return true;
  }
  return false;
}

}  // namespace velmdoc::core
