// The user's translated PDFs: the jobs of the translation queue and their result files.
#include <dirent.h>

#include <algorithm>

#include "agentservice/document_text.h"
#include "agentservice/tools.h"
#include "core/files.h"
#include "core/unique_fd.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

constexpr int kMaxListed = 200;

std::string JobsDir(const ToolEnv& env) { return core::JoinPath(env.app_data_dir, "jobs"); }

// job.json of one job folder, read without following links.
std::optional<json> ReadJob(const std::string& jobs, const std::string& id) {
  Confinement job = Confinement::FromPaths({core::JoinPath(jobs, id)});
  auto fd = job.Open("job.json");
  if (!fd) return std::nullopt;
  core::UniqueFd owned(*fd);
  auto text = DocumentText(owned.get(), "job.json");
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object() || j.value("id", "") != id) return std::nullopt;
  return j;
}

ToolOutput List(const ToolEnv& env, const json&) {
  std::string jobs = JobsDir(env);
  DIR* dir = env.app_data_dir.empty() ? nullptr : ::opendir(jobs.c_str());
  if (!dir) return {"No translation jobs.", false};
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && e->d_type == DT_DIR) ids.push_back(name);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  json out = json::array();
  for (const auto& id : ids) {
    if (static_cast<int>(out.size()) >= kMaxListed) break;
    auto job = ReadJob(jobs, id);
    if (!job) continue;
    out.push_back({{"jobId", id},
                   {"source", core::BaseName(job->value("sourcePath", ""))},
                   {"status", job->value("status", "")},
                   {"results", job->value("outputKinds", json::array())},
                   {"completedAt", job->value("completedAt", "")}});
  }
  if (out.empty()) return {"No translation jobs.", false};
  return {out.dump(2), false};
}

ToolOutput Read(const ToolEnv& env, const json& input) {
  std::string id = input.value("jobId", "");
  std::string kind = input.value("kind", "translated");
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.') {
    return ToolError("unknown job");
  }
  if (kind != "translated" && kind != "bilingual")
    return ToolError("kind is translated or bilingual");
  std::string jobs = JobsDir(env);
  auto job = ReadJob(jobs, id);
  if (!job) return ToolError("unknown job " + id);
  Confinement folder = Confinement::FromPaths({core::JoinPath(jobs, id)});
  std::string file = kind + ".pdf";
  auto fd = folder.Open(file);
  if (!fd) return ToolError("the job has no " + kind + " result");
  core::UniqueFd owned(*fd);
  auto text =
      DocumentText(owned.get(), file, input.value("firstPage", 1), input.value("lastPage", 0));
  if (!text) return ToolError(text.error().text());
  std::string source = core::BaseName(job->value("sourcePath", ""));
  return {"Translation of " + source + " (" + kind + ", job " + id + ")\n\n" + *text, false};
}

}  // namespace

std::vector<Tool> TranslationTools() {
  json read_schema = {{"type", "object"},
                      {"properties",
                       {{"jobId", {{"type", "string"}}},
                        {"kind", {{"type", "string"}, {"enum", {"translated", "bilingual"}}}},
                        {"firstPage", {{"type", "integer"}}},
                        {"lastPage", {{"type", "integer"}}}}},
                      {"required", {"jobId"}}};
  return {
      Tool{{"list_translations",
            "List the user's PDF translation jobs and their results.",
            {{"type", "object"}, {"properties", json::object()}}},
           false,
           List},
      Tool{{"read_translation", "Read the text of a translated PDF, page by page.", read_schema},
           false,
           Read},
  };
}

}  // namespace velmdoc::agentservice
