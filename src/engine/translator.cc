/*
 * Translates paragraphs by first reusing any cached translation that still holds its placeholders,
 * then packing the rest into batches under an estimated token budget for a pool of worker threads,
 * which claim batches through an atomic index. Each batch goes to the model with retries and
 * doubling waits, and the reply is parsed into id/text pairs. Paragraphs that come back missing or
 * with broken placeholders are sent once more; after that, their source text is kept. Results,
 * counters and the first failure are shared under one mutex, and that failure cancels the run's
 * own context so the other workers stop.
 */
#include "engine/translator.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/crypto.h"
#include "core/gofmt.h"
#include "engine/errors.h"

namespace velmdoc::engine {
namespace {

using nlohmann::json;

// Hashed into PromptVersion and so into the cache scope: changing it keeps cached translations
// made under another revision from being reused.
constexpr char kPromptRevision[] = "velmdoc-engine-prompt-1";

std::string SystemPrompt(const TranslatorOptions& o) {
  std::string prompt =
      "You translate paragraphs of an academic paper from " + o.source_language + " to " +
      o.target_language +
      ". Translate faithfully and fluently in the register of a scientific paper. Placeholders "
      "such as {v1} stand for formulas: copy each one unchanged, exactly once, where it belongs "
      "in the translated sentence. Do not translate names of people, code or URLs. The input is "
      "a JSON object {\"paragraphs\": [{\"id\", \"text\"}]}. Answer with only a JSON object "
      "{\"translations\": [{\"id\", \"text\"}]} holding every id of the input once.";
  // The glossary is appended verbatim and also feeds PromptVersion, so a different glossary gets a
  // separate cache scope.
  if (!o.glossary.empty()) {
    prompt += " Use this glossary (source=target, one per line):\n" + o.glossary;
  }
  return prompt;
}

// About three bytes per token plus a fixed 8; a 300-byte paragraph counts as 108.
int EstimateTokens(const std::string& text) { return static_cast<int>(text.size() / 3) + 8; }

// Paragraphs grouped under the token budget, in document order.
std::vector<std::vector<const Paragraph*>> Batches(const std::vector<const Paragraph*>& todo,
                                                   int budget) {
  std::vector<std::vector<const Paragraph*>> out;
  int used = 0;
  for (const Paragraph* p : todo) {
    int cost = EstimateTokens(p->text);
    // With a budget of 1200, costs 700 then 600 give two batches because 1300 > 1200; a paragraph
    // larger than the budget still gets a batch of its own.
    if (out.empty() || used + cost > budget) {
      out.emplace_back();
      used = 0;
    }
    out.back().push_back(p);
    used += cost;
  }
  return out;
}

// The model's answer, strictly: a JSON object (optionally fenced) with id/text pairs.
core::Result<std::map<std::string, std::string>> ParseReply(std::string content) {
  // Cutting from the first '{' to the last '}' drops any code fence or prose around the object.
  std::size_t open = content.find('{');
  std::size_t close = content.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return core::Fail(core::Error(kErrModelReply));
  }
  // Parsing without exceptions yields a discarded value on bad JSON, which then fails the
  // is_object check.
  json reply = json::parse(content.substr(open, close - open + 1), nullptr, false);
  if (!reply.is_object() || !reply["translations"].is_array()) {
    return core::Fail(core::Error(kErrModelReply));
  }
  std::map<std::string, std::string> out;
  for (const json& item : reply["translations"]) {
    // Items without string text are skipped, and Translate treats their paragraphs as missing.
    if (!item.is_object() || !item["text"].is_string()) continue;
    // A non-string id is keyed by its JSON dump, so a numeric 7 matches the paragraph id "7".
    std::string id = item["id"].is_string() ? item["id"].get<std::string>() : item["id"].dump();
    out[id] = item["text"].get<std::string>();
  }
  return out;
}

class Run {
 public:
  // A child context, so that Fail cancels only this run and not the caller's context.
  Run(const core::Context& ctx, const TranslatorOptions& o, SegmentCache* cache,
      const BatchDone& done)
      : ctx_(core::Context::WithCancel(ctx)), options_(o), cache_(cache), done_(done) {
    scope_ = {o.endpoint.model, o.source_language, o.target_language, PromptVersion(o.glossary)};
  }

  core::Result<TranslationResult> Go(const std::vector<Paragraph>& paragraphs) {
    std::vector<const Paragraph*> todo;
    for (const Paragraph& p : paragraphs) {
      std::optional<std::string> hit = cache_ ? cache_->Get(scope_, p.text) : std::nullopt;
      if (hit && KeepsPlaceholders(p, *hit)) {
        result_.text[p.id] = *hit;
        ++result_.from_cache;
        continue;
      }
      todo.push_back(&p);
    }
    batches_ = Batches(todo, options_.batch_tokens);
    int workers = std::clamp(options_.concurrency, 1, 64);
    // There are never more threads than batches; with every paragraph cached, no thread starts and
    // Go returns the cached results.
    workers = std::min<int>(workers, static_cast<int>(batches_.size()));
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { Work(); });
    for (std::thread& t : threads) t.join();
    // Checked before IsDone because Fail also cancels ctx_; this order reports the real error
    // rather than kErrCancelled.
    if (failure_) return core::Fail(*failure_);
    if (ctx_.IsDone()) return core::Fail(core::Error(kErrCancelled));
    return std::move(result_);
  }

 private:
  void Work() {
    for (;;) {
      // fetch_add gives each batch index to exactly one worker.
      std::size_t i = next_.fetch_add(1);
      if (i >= batches_.size() || ctx_.IsDone()) return;
      auto status = Translate(batches_[i]);
      if (!status) {
        Fail(status.error());
        return;
      }
    }
  }

  void Fail(const core::Error& err) {
    std::lock_guard lock(mu_);
    // Only the first error is kept; the cancel stops the other workers before their next batch or
    // during a retry wait.
    if (!failure_) failure_ = err;
    ctx_.Cancel(err);
  }

  // One request with retries for failures that may pass.
  core::Result<std::map<std::string, std::string>> Ask(const std::vector<const Paragraph*>& batch) {
    json items = json::array();
    for (const Paragraph* p : batch) items.push_back({{"id", p->id}, {"text", p->text}});
    std::string user =
        json{{"paragraphs", items}}.dump(-1, ' ', false, json::error_handler_t::replace);
    std::chrono::milliseconds wait = options_.backoff;
    // With attempts 4 and backoff 500 ms there are up to four requests, with waits of 500, 1000
    // and 2000 ms between them.
    for (int attempt = 1;; ++attempt) {
      {
        std::lock_guard lock(mu_);
        ++result_.requests;
      }
      auto content = ChatComplete(ctx_, client_, options_.endpoint, SystemPrompt(options_), user,
                                  options_.request_timeout);
      core::Result<std::map<std::string, std::string>> parsed =
          content ? ParseReply(*content) : core::Fail(content.error());
      if (parsed) return parsed;
      // Any failure seen after cancellation is reported as a cancellation.
      if (ctx_.IsDone()) return core::Fail(core::Error(kErrCancelled));
      if (!IsTransientModelError(parsed.error()) || attempt >= options_.attempts) return parsed;
      if (ctx_.WaitFor(wait)) return core::Fail(core::Error(kErrCancelled));
      wait *= 2;
    }
  }

  core::Status Translate(const std::vector<const Paragraph*>& batch) {
    std::vector<const Paragraph*> pending = batch;
    std::map<std::string, std::string> settled;
    // A reply that loses a paragraph or a placeholder is asked again once.
    for (int round = 0; round < 2 && !pending.empty(); ++round) {
      // TRY returns an Ask failure from Translate, and Work then fails the whole run with it.
      auto reply = TRY(Ask(pending));
      std::vector<const Paragraph*> missing;
      for (const Paragraph* p : pending) {
        auto it = reply.find(p->id);
        if (it == reply.end() || !KeepsPlaceholders(*p, it->second)) {
          missing.push_back(p);
          continue;
        }
        settled[p->id] = it->second;
        if (cache_) {
          // Only translations that passed the placeholder check are cached.
          core::IgnoreError(cache_->Put(scope_, p->text, it->second),
                            "a segment not cached is only paid for again by a later job");
        }
      }
      pending = std::move(missing);
    }
    // done_ runs while mu_ is held, so so_far cannot change under it, but a slow callback delays
    // other workers' merges.
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const Paragraph* p : batch) {
      ids.push_back(p->id);
      auto it = settled.find(p->id);
      if (it != settled.end()) {
        result_.text[p->id] = it->second;
      } else {
        result_.text[p->id] = p->text;
        ++result_.kept_source;
      }
    }
    if (done_) done_(ids, result_);
    return core::Ok();
  }

  core::Context ctx_;
  TranslatorOptions options_;
  SegmentCache* cache_;
  // A reference to the caller's callback; the Run only lives inside TranslateParagraphs, so the
  // callback outlives it.
  const BatchDone& done_;
  CacheScope scope_;
  net::Client client_;
  std::vector<std::vector<const Paragraph*>> batches_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  TranslationResult result_;            // guarded by mu_
  std::optional<core::Error> failure_;  // guarded by mu_
};

}  // namespace

std::string PromptVersion(const std::string& glossary) {
  // The first 16 hex digits of SHA-256 over the revision, a newline and the glossary.
  return core::Sha256Hex(std::string(kPromptRevision) + '\n' + glossary).substr(0, 16);
}

bool KeepsPlaceholders(const Paragraph& p, const std::string& translation) {
  for (const std::string& ph : p.placeholders) {
    std::size_t first = translation.find(ph);
    if (first == std::string::npos) return false;
    // The second search starts after the first match, so "{v1} and {v1}" fails just as a missing
    // {v1} does.
    if (translation.find(ph, first + ph.size()) != std::string::npos) return false;
  }
  return true;
}

core::Result<TranslationResult> TranslateParagraphs(const core::Context& ctx,
                                                    const std::vector<Paragraph>& paragraphs,
                                                    const TranslatorOptions& options,
                                                    SegmentCache* cache, const BatchDone& done) {
  return Run(ctx, options, cache, done).Go(paragraphs);
}

}  // namespace velmdoc::engine
