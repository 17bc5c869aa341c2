// Bounded runs of the agent's programs: a time-out, a grace period for the pipes and an output
// cap; the doctor command that decides whether a runtime works.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::agent {

struct ProbeLimits {
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds grace{1000};
  std::size_t output_cap = 65536;
};

struct ProbeCommand {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;
  std::vector<std::string> env;
  std::string label;
};

// Runs the command with standard output and error in one capped buffer; the trimmed output.
core::Result<std::string> RunProbeWithLimits(const core::Context& ctx, const ProbeCommand& command,
                                             const ProbeLimits& limits);

struct DoctorResult {
  std::string status;
  std::string qorvVersion;
  std::string claudeCodeVersion;
};

struct DoctorRequest {
  std::string entry_path;
  std::string claude_path;
  std::string expected_version;  // empty: any
  std::vector<std::string> env;
  std::string working_dir;
};

// `entry doctor --claude-cli CLAUDE --expect-version V`, its one JSON answer checked.
core::Result<DoctorResult> ProbeDoctor(const core::Context& ctx, const DoctorRequest& request,
                                       const ProbeLimits& limits = {});

}  // namespace velmdoc::agent
