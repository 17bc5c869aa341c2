// Native dialogs. Without a display they behave as cancelled, and questions answer "No".
#pragma once

#include <string>
#include <vector>

namespace velmdoc::desktop {

struct FileFilter {
  std::string display_name;  // "PDF 文件 (*.pdf)"
  std::string pattern;       // "*.pdf" or "*.doc;*.docx"
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool directories = false;  // choose folders instead of files
  bool multiple = false;
  bool can_create_directories = true;
};

struct QuestionOptions {
  std::string title;
  std::string message;
  // Two buttons: "Yes" (default) and "No" (cancel).
};

enum class Answer { kYes, kNo };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Chosen paths; empty on cancel or error. Blocks the calling (non-UI) thread until answered.
  virtual std::vector<std::string> OpenFiles(const OpenDialogOptions& options) = 0;
  virtual Answer Question(const QuestionOptions& options) = 0;
};

}  // namespace velmdoc::desktop
