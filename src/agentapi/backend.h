// What the agent local API reaches in the application.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace velmdoc::agentapi {

class Backend {
 public:
  virtual ~Backend() = default;
  // Returns how many files were added.
  virtual int AddFiles(const std::vector<std::string>& paths, const std::string& group) = 0;
  virtual core::Result<std::string> GetTasksJSON() = 0;
  virtual core::Status StartConversion(const std::string& output_dir, bool preserve_structure,
                                       const std::string& group) = 0;
};

// This product converts no documents: no tasks, nothing added, every conversion refused.
class NoConversionBackend : public Backend {
 public:
  int AddFiles(const std::vector<std::string>& paths, const std::string& group) override;
  core::Result<std::string> GetTasksJSON() override;
  core::Status StartConversion(const std::string& output_dir, bool preserve_structure,
                               const std::string& group) override;
};

}  // namespace velmdoc::agentapi
