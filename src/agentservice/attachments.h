// Images uploaded for a message: PNG, JPEG, WebP or GIF (told by their first bytes), at most
// 5 MB, kept in the workspace under an id that names their type.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::agentservice {

inline constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;
inline constexpr core::ErrorKind kErrImageType{"only PNG, JPEG, WebP or GIF images are accepted"};
inline constexpr core::ErrorKind kErrImageTooLarge{"the image is larger than 5 MB"};

// The media type from the first bytes; empty when none of the four.
std::string ImageMediaType(std::string_view bytes);

// Stores the image; its attachment id.
core::Result<std::string> SaveAttachment(const std::string& dir, std::string_view bytes);

// The image as a content block for the model; kErrInvalidArgument for an unknown id.
core::Result<nlohmann::json> AttachmentBlock(const std::string& dir, const std::string& id);

}  // namespace velmdoc::agentservice
