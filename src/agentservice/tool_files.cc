// Reading and writing the files the user attached.
#include <unistd.h>

#include "agentservice/document_text.h"
#include "agentservice/tools.h"
#include "core/files.h"
#include "core/unique_fd.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// The descriptor from env.files goes straight into a UniqueFd, so it is closed on every return.
// Resolve only supplies the path shown in messages, falling back to the path as given.
ToolOutput ReadFile(const ToolEnv& env, const json& input) {
  std::string path = input.value("path", "");
  auto fd = env.files->Open(path);
  if (!fd) return ToolError("cannot read " + path + ": " + fd.error().text());
  core::UniqueFd owned(*fd);
  std::string resolved = env.files->Resolve(path).value_or(path);
  auto text =
      DocumentText(owned.get(), resolved, input.value("firstPage", 1), input.value("lastPage", 0));
  if (!text) return ToolError("cannot read " + resolved + ": " + text.error().text());
  return {"File: " + resolved + "\n\n" + *text, false};
}

ToolOutput WriteFile(const ToolEnv& env, const json& input) {
  std::string path = input.value("path", "");
  // The second argument opens the file for writing. The count reported is the size of the content
  // string, so 12 bytes of content gives "Wrote 12 bytes to notes.md".
  auto fd = env.files->Open(path, true);
  if (!fd) return ToolError("cannot write " + path + ": " + fd.error().text());
  core::UniqueFd owned(*fd);
  std::string content = input.value("content", "");
  if (auto w = core::WriteAll(owned.get(), content, path); !w) return ToolError(w.error().text());
  // Closing explicitly lets a failed close be reported as a tool error instead of going unchecked.
  if (auto c = owned.Close(); !c) return ToolError(c.error().text());
  return {"Wrote " + std::to_string(content.size()) + " bytes to " + path, false};
}

}  // namespace

// The true flag marks the output as an error for the model.
ToolOutput ToolError(std::string message) { return {std::move(message), true}; }

std::vector<Tool> FileTools() {
  json read_schema = {
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "an attached file, or a file inside an attached folder"}}},
        {"firstPage", {{"type", "integer"}, {"description", "PDF only: first page (1-based)"}}},
        {"lastPage", {{"type", "integer"}, {"description", "PDF only: last page"}}}}},
      {"required", {"path"}}};
  json write_schema = {
      {"type", "object"},
      {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
      {"required", {"path", "content"}}};
  // write_file carries true where read_file carries false, in line with its description that it
  // asks the user first.
  return {
      Tool{{"read_file",
            "Read an attached file: PDF text with [page N] markers, Markdown or plain text. "
            "Cite the file and page you use.",
            read_schema},
           false,
           ReadFile},
      Tool{{"write_file", "Write a text file inside an attached folder (asks the user first).",
            write_schema},
           true,
           WriteFile},
  };
}

}  // namespace velmdoc::agentservice
