/*
 * Stores uploaded images and turns stored ones back into model content blocks. The type comes from
 * the leading bytes, both when saving and when reading. The saved file's extension follows from
 * that type through Extensions.
 */
#include "agentservice/attachments.h"

#include <map>

#include "core/crypto.h"
#include "core/files.h"

namespace velmdoc::agentservice {
namespace {

const std::map<std::string, std::string>& Extensions() {
  static const std::map<std::string, std::string> kTypes = {
      {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}, {"image/gif", "gif"}};
  return kTypes;
}

}  // namespace

// WebP needs at least 12 bytes: "RIFF", four size bytes, then "WEBP".
std::string ImageMediaType(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

core::Result<std::string> SaveAttachment(const std::string& dir, std::string_view bytes) {
  // Size is checked before type.
  if (bytes.size() > kMaxImageBytes) return core::Fail(kErrImageTooLarge);
  std::string type = ImageMediaType(bytes);
  if (type.empty()) return core::Fail(kErrImageType);
  TRY(core::MakeDirs(dir, 0700));
  // at() finds its key because type is one of the four types ImageMediaType returns.
  std::string id = "att-" + core::NewUUIDv4() + "." + Extensions().at(type);
  TRY(core::WriteFileAtomic(core::JoinPath(dir, id), bytes, 0600));
  return id;
}

core::Result<nlohmann::json> AttachmentBlock(const std::string& dir, const std::string& id) {
  // Only lower-case letters, digits, '-' and '.' are allowed, with no "..". So no '/' can lead
  // outside dir.
  bool plain =
      !id.empty() && id.starts_with("att-") &&
      id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos &&
      id.find("..") == std::string::npos;
  if (!plain) return core::Fail(core::Error(core::kErrInvalidArgument, "unknown attachment " + id));
  auto bytes = core::ReadFile(core::JoinPath(dir, id));
  if (!bytes) return core::Fail(core::Error(core::kErrInvalidArgument, "unknown attachment " + id));
  std::string type = ImageMediaType(*bytes);
  // The type is taken again from the stored bytes, not from the extension.
  if (type.empty()) return core::Fail(kErrImageType);
  return nlohmann::json{
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", type}, {"data", core::Base64Encode(*bytes)}}}};
}

}  // namespace velmdoc::agentservice
