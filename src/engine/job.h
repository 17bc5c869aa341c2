// One translation job from source.pdf to translated.pdf and bilingual.pdf: parse and lay out
// every page, translate the paragraphs, typeset and write, reporting progress as it goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "engine/model_client.h"

namespace velmdoc::engine {

struct JobRequest {
  std::string job_id;
  std::string job_dir;
  std::string source_language;
  std::string target_language;
  std::vector<std::string> output_kinds;  // "translated", "bilingual"
  ModelEndpoint endpoint;
  std::string layout_mode;
  std::string custom_font;
  std::string glossary;
  bool translate_table = false;
  int request_concurrency = 8;
  int request_timeout_sec = 180;
};

struct JobProgress {
  std::string stage;  // "analyzing", "translating", "rendering", "completed"
  int percent = 0;
  std::string detail;
};
using ProgressSink = std::function<void(const JobProgress&)>;

struct JobStats {
  int pages = 0;
  int scanned_pages = 0;  // no extractable text: passed through untouched
  int paragraphs = 0;
  int from_cache = 0;
  int from_checkpoint = 0;
  int kept_source = 0;
  int unfit = 0;  // translations that did not fit even at the smallest size: source kept
  int requests = 0;
};

// `cache_dir` holds the segment cache; empty: no cache.
core::Result<JobStats> RunJob(const core::Context& ctx, const JobRequest& request,
                              const std::string& cache_dir, const ProgressSink& progress);

// Writes progress.json in the job directory (replaced atomically).
void WriteProgressFile(const std::string& job_dir, const JobProgress& progress);

}  // namespace velmdoc::engine
