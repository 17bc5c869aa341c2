// The fake gateway serving archives built in the test, a resource root, and what a run reported.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resources/resources.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace velmdoc::resources {

class InstallTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Writes `entries` as archive `name` into the served folder; the resource that names it.
  Resource Archive(const std::string& name, const std::string& slot, const std::string& id,
                   const std::string& version, const std::vector<testing::ZipEntry>& entries,
                   const std::string& entry = "bin/tool");
  // A well-formed component: id/bin/tool (0644 in the archive) and id/share/data.txt.
  static std::vector<testing::ZipEntry> ToolEntries(const std::string& id,
                                                    const std::string& content);
  Resource Tool(const std::string& slot, const std::string& id, const std::string& version);

  core::Result<EnsureResult> Run(const std::vector<Resource>& resources, const Limits& limits = {},
                                 const core::Context& ctx = core::Context::Background());
  // Every path below `dir` (the lock file aside) with its kind and content.
  static std::map<std::string, std::string> Snapshot(const std::string& dir);
  int Downloads(const std::string& name);
  // The reports of the last run for `slot`, phases only.
  std::vector<std::string> Phases(const std::string& slot);

  static testing::FakeGateway* gateway_;
  testing::TempDir tmp_;
  std::string files_ = tmp_.Join("files");
  std::string root_ = tmp_.Join("resources");
  std::mutex mu_;
  std::vector<Progress> reports_;  // guarded by mu_
};

}  // namespace velmdoc::resources
