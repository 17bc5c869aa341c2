// Sends numbered paragraphs to the model in batches: a token budget per request, bounded
// concurrency, retries with backoff, a deadline per request, the segment cache, and a check that
// every paragraph and placeholder comes back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "engine/model_client.h"
#include "engine/segment_cache.h"

namespace velmdoc::engine {

struct Paragraph {
  std::string id;
  std::string text;  // inline formulas as {v1}, {v2}, ...
  std::vector<std::string> placeholders;
};

struct TranslatorOptions {
  ModelEndpoint endpoint;
  std::string source_language;
  std::string target_language;
  std::string glossary;  // lines "term=translation"
  int concurrency = 4;
  std::chrono::seconds request_timeout{180};
  int batch_tokens = 1200;                 // estimated input tokens per request
  int attempts = 4;                        // per request, for failures that may pass
  std::chrono::milliseconds backoff{500};  // doubled on every retry
};

struct TranslationResult {
  std::map<std::string, std::string> text;  // paragraph id -> translation (or its source)
  int from_cache = 0;
  int kept_source = 0;  // lost placeholders or paragraphs twice: the source text was kept
  int requests = 0;
};

// Called after each finished batch with the ids it settled (for checkpoints and progress).
using BatchDone =
    std::function<void(const std::vector<std::string>& ids, const TranslationResult& so_far)>;

// The prompt version that the cache key carries.
std::string PromptVersion(const std::string& glossary);

core::Result<TranslationResult> TranslateParagraphs(const core::Context& ctx,
                                                    const std::vector<Paragraph>& paragraphs,
                                                    const TranslatorOptions& options,
                                                    SegmentCache* cache, const BatchDone& done);

// Whether `translation` holds every placeholder of `p` exactly once.
bool KeepsPlaceholders(const Paragraph& p, const std::string& translation);

}  // namespace velmdoc::engine
