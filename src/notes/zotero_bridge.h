// The notes bridge of the Zotero plug-in: reads the item selected in Zotero and saves a note as
// its child note. Calls carry the local notes bridge token, which is created on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "net/http.h"
#include "notes/notestore.h"

namespace velmdoc::notes {

inline constexpr core::ErrorKind kErrTokenFormat{"笔记连接令牌格式错误"};
inline constexpr core::ErrorKind kErrZoteroUnreachable{
    "请打开 Zotero，并安装支持笔记连接的 Velmstudy 插件"};
inline constexpr core::ErrorKind kErrZoteroStatus{
    "Zotero 笔记连接返回 %d，请确认插件版本、所选文献及资料库写入权限"};
inline constexpr core::ErrorKind kErrZoteroNoTarget{"请先在 Zotero 中选择目标文献"};
inline constexpr core::ErrorKind kErrZoteroBadResult{
    "Zotero 未返回有效的笔记保存结果，请检查插件版本"};

inline constexpr char kZoteroNotesURL[] = "http://127.0.0.1:23119/velmdoc/notes";
inline constexpr char kNotesBridgeTokenFile[] = "notes-bridge-token";

struct ZoteroNoteTarget {
  std::int64_t libraryId = 0;
  std::string itemKey;
  std::string title;
};

nlohmann::json TargetToJSON(const ZoteroNoteTarget& t);
ZoteroNoteTarget TargetFromJSON(const nlohmann::json& j);

// The token in `app_data_dir`/notes-bridge-token: read, or created (0600) when missing.
core::Result<std::string> NotesBridgeToken(const std::string& app_data_dir);

class ZoteroNotesBridge {
 public:
  // `transport` is for tests; each call otherwise uses a fresh direct connection.
  ZoteroNotesBridge(std::string url, std::string app_data_dir,
                    std::shared_ptr<net::Transport> transport = nullptr);

  // The selected item; empty fields when nothing is selected.
  core::Result<ZoteroNoteTarget> Target(const core::Context& ctx) const;
  // The plug-in's answer, checked to hold the new note's `key` and `url`.
  core::Result<nlohmann::json> Save(const core::Context& ctx, const Note& note,
                                    const ZoteroNoteTarget& target) const;

 private:
  core::Result<nlohmann::json> Request(const core::Context& ctx, const std::string& method,
                                       const nlohmann::json* body) const;

  std::string url_;
  std::string app_data_dir_;
  std::shared_ptr<net::Transport> transport_;
};

}  // namespace velmdoc::notes
