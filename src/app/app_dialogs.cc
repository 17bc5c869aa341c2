// Native open dialogs with fixed filters, and handing paths and URLs to the desktop.
#include "app/app.h"
#include "config/output_dir.h"
#include "core/files.h"
#include "platform/shell.h"

namespace velmdoc::app {
namespace {

// The user sees that nothing opened; there is no one else to tell.
constexpr std::string_view kNothingToShow = "the user sees that nothing opened";

using desktop::FileFilter;

// This combined filter is placed after each type-specific filter, so the user can widen any typed
// dialog to every supported format. Its pattern also matches *.htm.
const FileFilter kAllFilter{
    "所有支持的文件 (*.doc, *.docx, *.pdf, *.txt, *.html, *.epub, *.pptx, *.xlsx, *.xls, *.md)",
    "*.doc;*.docx;*.pdf;*.txt;*.html;*.htm;*.epub;*.pptx;*.xlsx;*.xls;*.md"};

}  // namespace

// Shared by the typed open dialogs. It allows several files to be selected but no directories.
// Without a framework it returns an empty list, which callers cannot tell apart from an empty
// selection.
std::vector<std::string> App::FilesDialog(const std::string& title,
                                          std::vector<desktop::FileFilter> filters) {
  desktop::Application* framework = Framework();
  if (framework == nullptr) return {};
  desktop::OpenDialogOptions options;
  options.title = title;
  options.filters = std::move(filters);
  options.multiple = true;
  options.directories = false;
  options.can_create_directories = true;
  return framework->dialogs().OpenFiles(options);
}

// Reuses OpenFiles with directories turned on and single selection, then keeps the first path.
// Either an empty result or a missing framework yields an empty string, which ChooseObsidianVault
// treats as a cancel.
std::string App::FolderDialog(const std::string& title) {
  desktop::Application* framework = Framework();
  if (framework == nullptr) return {};
  desktop::OpenDialogOptions options;
  options.title = title;
  options.directories = true;
  options.multiple = false;
  auto chosen = framework->dialogs().OpenFiles(options);
  return chosen.empty() ? std::string() : chosen.front();
}

std::vector<std::string> App::OpenWordFilesDialog() {
  return FilesDialog("选择 Word 文件", {{"Word 文件 (*.doc, *.docx)", "*.doc;*.docx"}, kAllFilter});
}
std::vector<std::string> App::OpenPDFFilesDialog() {
  return FilesDialog("选择 PDF 文件", {{"PDF 文件 (*.pdf)", "*.pdf"}, kAllFilter});
}
std::vector<std::string> App::OpenTxtFilesDialog() {
  return FilesDialog("选择 TXT 文件", {{"TXT 文件 (*.txt)", "*.txt"}, kAllFilter});
}
std::vector<std::string> App::OpenHtmlFilesDialog() {
  return FilesDialog("选择 HTML 文件", {{"HTML 文件 (*.html, *.htm)", "*.html;*.htm"}, kAllFilter});
}
std::vector<std::string> App::OpenEpubFilesDialog() {
  return FilesDialog("选择 EPUB 文件", {{"EPUB 文件 (*.epub)", "*.epub"}, kAllFilter});
}
std::vector<std::string> App::OpenPptxFilesDialog() {
  return FilesDialog("选择 PPTX 文件", {{"PPTX 文件 (*.pptx)", "*.pptx"}, kAllFilter});
}
std::vector<std::string> App::OpenExcelFilesDialog() {
  return FilesDialog("选择 Excel 文件",
                     {{"Excel 文件 (*.xlsx, *.xls)", "*.xlsx;*.xls"}, kAllFilter});
}
std::vector<std::string> App::OpenMarkdownFilesDialog() {
  return FilesDialog("选择 Markdown 文件", {{"Markdown 文件 (*.md)", "*.md"}, kAllFilter});
}
std::vector<std::string> App::OpenAllFilesDialog() { return FilesDialog("选择文件", {kAllFilter}); }
// Unlike the other typed dialogs, this one omits kAllFilter. It offers only the formats the
// bilingual view accepts, and it adds .markdown, which the combined filter does not list.
std::vector<std::string> App::OpenBilingualDocumentDialog() {
  return FilesDialog("选择原文文档",
                     {{"中英对照支持的文档 (*.doc, *.docx, *.pdf, *.txt, *.md, *.markdown)",
                       "*.doc;*.docx;*.pdf;*.txt;*.md;*.markdown"},
                      {"Word 文件 (*.doc, *.docx)", "*.doc;*.docx"},
                      {"PDF 文件 (*.pdf)", "*.pdf"},
                      {"文本 / Markdown (*.txt, *.md, *.markdown)", "*.txt;*.md;*.markdown"}});
}

std::string App::OpenFolderDialog() { return FolderDialog("选择文件夹"); }
std::string App::OpenOutputDirDialog() { return FolderDialog("选择输出目录"); }

// Resolved from GetConfig, so a configuration that fails to load falls back to the default
// configuration's output directory.
std::string App::GetSuggestedOutputDir() { return config::ResolveOutputDir(GetConfig()); }

// The path is passed as given, without the empty check or the CleanPath step that RevealPath and
// OpenInBrowser apply. Any failure is discarded, with kNothingToShow recorded as the reason.
void App::OpenDirectory(const std::string& path) {
  core::IgnoreError(platform::OpenWithDefault(path), kNothingToShow);
}

// An empty path returns early. Otherwise the path is normalised with CleanPath before it goes to
// the file manager.
void App::RevealPath(const std::string& path) {
  if (path.empty()) return;
  core::IgnoreError(platform::RevealInFileManager(core::CleanPath(path)), kNothingToShow);
}

void App::OpenInBrowser(const std::string& path) {
  if (path.empty()) return;
  core::IgnoreError(platform::OpenWithDefault(core::CleanPath(path)), kNothingToShow);
}

// Without a framework the URL is silently dropped.
void App::OpenURL(const std::string& url) {
  if (url.empty()) return;
  desktop::Application* framework = Framework();
  if (framework != nullptr) framework->OpenURL(url);
}

// Each window control acts only when a main window exists and is a no-op otherwise.
void App::ToggleMaximise() {
  if (auto main = MainWindow()) main->ToggleMaximise();
}

void App::MinimiseWindow() {
  if (auto main = MainWindow()) main->Minimise();
}

void App::StartWindowMove() {
  if (auto main = MainWindow()) main->StartMove();
}

void App::CloseWindow() {
  if (auto main = MainWindow()) main->Close();
}

}  // namespace velmdoc::app
