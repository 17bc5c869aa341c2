/*
 * Runs one translation job end to end and keeps every intermediate in one Job object whose steps
 * must run in Run's order. The steps are: analyse every page, translate the paragraphs not already
 * done, then typeset and write. During analysis this thread parses pages while a second thread
 * lays out those parsed before. Translation resumes from the checkpoint files, and each settled
 * batch is recorded to them. Rendering prepares pages here while a TypesetThread works a few pages
 * ahead, then edits the source pages and attaches the overlay. Progress moves through analyzing
 * (up to 10%), translating (10–85%), rendering (85–97%) and completed (100%).
 */
#include "engine/job.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/bounded_queue.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "engine/errors.h"
#include "engine/font_subset.h"
#include "engine/formulas.h"
#include "engine/layout.h"
#include "engine/segment_cache.h"
#include "engine/source_document.h"
#include "engine/translator.h"
#include "engine/typeset.h"
#include "engine/typeset_thread.h"
#include "engine/writer.h"
#include "pdftranslator/artifacts.h"

namespace velmdoc::engine {
namespace {

constexpr char kEngineName[] = "velmdoc-engine";
// Display-space boxes of the replaced text per page (what a page comparison may ignore).
constexpr char kReplacedFileName[] = "replaced-boxes.json";

// A linear scan of the requested kinds; with an empty list nothing is wanted, so Render writes the
// translated PDF under a hidden name and then deletes it.
bool Wanted(const JobRequest& r, const std::string& kind) {
  for (const std::string& k : r.output_kinds) {
    if (k == kind) return true;
  }
  return false;
}

// Only body text, headings and captions are translated, plus table cells when the request asks for
// them; every other label is left as drawn.
bool Translatable(const Block& b, bool tables) {
  switch (b.label) {
    case BlockLabel::kBody:
    case BlockLabel::kHeading:
    case BlockLabel::kCaption:
      return true;
    case BlockLabel::kTableCell:
      return tables;
    default:
      return false;
  }
}

// Block ids are 1-based, e.g. page index 0 with block index 2 gives "p1-b3"; Place rebuilds the
// same ids, so both sides must number blocks in the same reading order.
std::string UnitID(int page, int block) {
  return "p" + std::to_string(page + 1) + "-b" + std::to_string(block + 1);
}

// A page with no glyph text counts as scanned: it is never queued for layout, and Prepare gives it
// an empty placement.
bool HasText(const PageModel& page) {
  for (const Glyph& g : page.glyphs) {
    if (!g.text.empty()) return true;
  }
  return false;
}

// The job's checkpoint in the translation-artifact files: units.jsonl once the document is
// analysed, translations.jsonl after settled batches.
class Checkpoint {
 public:
  // `model` tags every record written, and Previous reuses only records carrying the same model.
  Checkpoint(std::string dir, std::string model) : dir_(std::move(dir)), model_(std::move(model)) {}

  // Translations of an earlier run whose unit text is unchanged.
  std::map<std::string, std::string> Previous(const std::vector<Paragraph>& paragraphs) {
    // Returns nothing to reuse when either file is missing or unreadable; a translation is reused
    // only if its unit still exists and its earlier text equals the current text.
    std::map<std::string, std::string> out;
    auto units = pdftranslator::ReadUnitsFile(core::JoinPath(dir_, pdftranslator::kUnitsFileName));
    auto done = pdftranslator::ReadTranslationArtifact(
        core::JoinPath(dir_, pdftranslator::kTranslationsFileName));
    if (!units || !done) return out;
    std::map<std::string, std::string> old_text;
    for (const auto& u : *units) old_text[u.ID] = u.Text;
    std::map<std::string, const Paragraph*> current;
    for (const Paragraph& p : paragraphs) current[p.id] = &p;
    for (const auto& t : done->Translations) {
      auto it = current.find(t.UnitID);
      if (t.Model != model_ || it == current.end()) continue;
      if (old_text[t.UnitID] == it->second->text) out[t.UnitID] = t.Text;
    }
    // All earlier records and batches are kept, even those not reused, so later writes extend the
    // file rather than replace its history.
    records_ = done->Translations;
    batches_ = done->Batches;
    return out;
  }

  core::Status WriteUnits(const std::vector<pdftranslator::UnitRecord>& units) {
    return pdftranslator::WriteUnitsFile(core::JoinPath(dir_, pdftranslator::kUnitsFileName),
                                         units);
  }

  // Every id must be a key of `text`, or `at` throws; the batch ref counts from the batches
  // already held, e.g. after three earlier batches this one is "engine-4".
  void Add(const std::vector<std::string>& ids, const std::map<std::string, std::string>& text) {
    pdftranslator::TranslationBatchFact batch;
    batch.BatchRef = "engine-" + std::to_string(batches_.size() + 1);
    for (const std::string& id : ids) {
      records_.push_back({id, text.at(id), batch.BatchRef, kEngineName, model_});
      batch.UnitIDs.push_back(id);
    }
    batches_.push_back(std::move(batch));
    auto now = std::chrono::steady_clock::now();
    // Writes at most about once every two seconds; batches added in between wait for a later Add
    // or for the Flush after translation.
    if (now - last_write_ > std::chrono::seconds(2)) Flush();
  }

  // Rewrites the whole translations file from every record held; a failed write is ignored.
  void Flush() {
    last_write_ = std::chrono::steady_clock::now();
    core::IgnoreError(
        pdftranslator::WriteTranslationArtifact(
            core::JoinPath(dir_, pdftranslator::kTranslationsFileName), records_, batches_),
        "a checkpoint not written costs only a repeat of these paragraphs on resume");
  }

 private:
  std::string dir_;
  std::string model_;
  std::vector<pdftranslator::TranslationRecord> records_;
  std::vector<pdftranslator::TranslationBatchFact> batches_;
  std::chrono::steady_clock::time_point last_write_{};
};

// What the analysis of one page gives the job.
struct AnalyzedPage {
  std::vector<Paragraph> paragraphs;
  // Filled only for documents of at most kKeptPages pages.
  std::optional<std::pair<PageModel, PageLayout>> kept;
};

class Job {
 public:
  Job(const core::Context& ctx, const JobRequest& r, const std::string& cache_dir,
      const ProgressSink& progress)
      : ctx_(ctx),
        r_(r),
        cache_dir_(cache_dir),
        progress_(progress),
        checkpoint_(r.job_dir, r.endpoint.model) {}

  core::Result<JobStats> Run() {
    Report("analyzing", 1, "正在解析 PDF");
    // fontconfig reads the installed fonts' list, which typesetting needs, during the analysis.
    std::thread fonts(SubsetFont::LoadInstalledFonts);
    core::Status analyzed = OpenAndAnalyze();
    // The font thread is joined before the status is checked: returning while a std::thread is
    // still joinable would call std::terminate.
    fonts.join();
    TRY(analyzed);
    TRY(Translate());
    TRY(Render());
    Report("completed", 100, Summary());
    return stats_;
  }

 private:
  void Report(const std::string& stage, int percent, const std::string& detail) {
    if (progress_) progress_({stage, percent, detail});
  }

  std::string ScannedNote() const {
    if (stats_.scanned_pages == 0) return "";
    return core::Sprintf("；%d 页无可提取文字（扫描页），已原样保留", stats_.scanned_pages);
  }

  std::string Summary() const {
    std::string s = core::Sprintf("已完成：%d 页，%d 段", stats_.pages, stats_.paragraphs);
    if (stats_.kept_source > 0) {
      s += core::Sprintf("；%d 段因模型回复缺失占位符或段落而保留原文", stats_.kept_source);
    }
    if (stats_.unfit > 0) {
      s += core::Sprintf("；%d 段译文缩到最小字号仍放不下而保留原文", stats_.unfit);
    }
    return s + ScannedNote();
  }

  // Checked once per page while parsing and rendering; the layout thread and translation do not
  // call it.
  core::Status Cancelled() const {
    if (ctx_.IsDone()) return core::Fail(core::Error(kErrCancelled));
    return core::Ok();
  }

  // Pages are parsed here while a second thread lays out the pages parsed before; the queue
  // between them bounds the pages held in memory.
  core::Status OpenAndAnalyze() {
    doc_ = TRY(SourceDocument::Open(core::JoinPath(r_.job_dir, "source.pdf")));
    stats_.pages = doc_->page_count();
    // Sized to the page count up front so the layout thread can write slot `page.index` without
    // resizing; scanned pages leave their slot empty.
    std::vector<AnalyzedPage> analyzed(stats_.pages);
    core::BoundedQueue<PageModel> parsed(kQueuedPages);
    // The loop ends once Pop gives no page, which Close brings about after the queue drains.
    std::thread layout([&] {
      while (auto page = parsed.Pop()) LayOut(std::move(*page), analyzed);
    });
    core::Status status = ParsePages(parsed);
    // Closed even when parsing failed, so the layout thread ends and the join returns; the parse
    // status is checked only after the join.
    parsed.Close();
    layout.join();
    TRY(status);
    std::vector<pdftranslator::UnitRecord> units;
    for (int i = 0; i < stats_.pages; ++i) {
      if (analyzed[i].kept) kept_[i] = std::move(*analyzed[i].kept);
      for (Paragraph& p : analyzed[i].paragraphs) {
        // Each unit carries its 1-based page and its position among all units, e.g. the third unit
        // of the document gets 2.
        units.push_back({p.id, p.text, i + 1, static_cast<int>(units.size()), {}});
        paragraphs_.push_back(std::move(p));
      }
    }
    stats_.paragraphs = static_cast<int>(paragraphs_.size());
    // Must run before WriteUnits: it compares the previous units file with the current text, and
    // writing first would compare the new text with itself.
    translations_ = checkpoint_.Previous(paragraphs_);
    stats_.from_checkpoint = static_cast<int>(translations_.size());
    // Unlike a translation checkpoint, a failure to write the units file fails the job.
    TRY_WRAP(checkpoint_.WriteUnits(units), "engine: checkpoint");
    return core::Ok();
  }

  core::Status ParsePages(core::BoundedQueue<PageModel>& parsed) {
    for (int i = 0; i < stats_.pages; ++i) {
      TRY(Cancelled());
      PageModel page = TRY(doc_->ParsePage(i));
      if (!HasText(page)) {
        ++stats_.scanned_pages;
      } else {
        parsed.Push(std::move(page));
      }
      // Reports after every tenth page and after the last; with 25 pages, after page 10 the
      // percent is 2 + 80/25 = 5 (integer division), and at the end it is 10.
      if (i % 10 == 9 || i + 1 == stats_.pages) {
        Report("analyzing", 2 + 8 * (i + 1) / stats_.pages,
               core::Sprintf("正在分析版面：第 %d/%d 页%s", i + 1, stats_.pages, ScannedNote()));
      }
    }
    return core::Ok();
  }

  // The page's layout and the paragraphs to translate; writes only its own entry of `analyzed`.
  void LayOut(PageModel page, std::vector<AnalyzedPage>& analyzed) const {
    AnalyzedPage& out = analyzed.at(page.index);
    PageLayout layout = AnalyzeLayout(page);
    for (std::size_t k = 0; k < layout.blocks.size(); ++k) {
      if (!Translatable(layout.blocks[k], r_.translate_table)) continue;
      Segment seg = BuildSegment(page, layout.blocks[k]);
      if (!seg.has_words) continue;
      Paragraph p{UnitID(page.index, static_cast<int>(k)), seg.text, {}};
      for (const InlineFormula& f : seg.formulas) p.placeholders.push_back(f.placeholder);
      out.paragraphs.push_back(std::move(p));
    }
    // Longer documents are parsed and analysed again in Prepare instead of being kept.
    if (stats_.pages <= kKeptPages) out.kept.emplace(std::move(page), std::move(layout));
  }

  core::Status Translate() {
    std::vector<Paragraph> todo;
    for (const Paragraph& p : paragraphs_) {
      if (!translations_.count(p.id)) todo.push_back(p);
    }
    std::unique_ptr<SegmentCache> cache;
    // A cache that fails to open is silently dropped and translation goes on without it.
    if (!cache_dir_.empty()) {
      auto opened = SegmentCache::Open(cache_dir_);
      if (opened) cache = std::move(*opened);
    }
    TranslatorOptions o;
    o.endpoint = r_.endpoint;
    o.source_language = r_.source_language;
    o.target_language = r_.target_language;
    o.glossary = r_.glossary;
    o.concurrency = r_.request_concurrency;
    // A timeout of zero or less becomes one second.
    o.request_timeout = std::chrono::seconds(std::max(1, r_.request_timeout_sec));
    const int total = static_cast<int>(paragraphs_.size());
    const int already = total - static_cast<int>(todo.size());
    Report("translating", 10, core::Sprintf("正在翻译：%d/%d 段", already, total));
    auto result = TranslateParagraphs(
        ctx_, todo, o, cache.get(),
        [&](const std::vector<std::string>& ids, const TranslationResult& so_far) {
          checkpoint_.Add(ids, so_far.text);
          int done = already + static_cast<int>(so_far.text.size());
          Report("translating", 10 + 75 * done / std::max(1, total),
                 core::Sprintf("正在翻译：%d/%d 段", done, total));
        });
    // Flushed before the result is checked, so batches settled before a failure or cancellation
    // are kept for a resumed run.
    checkpoint_.Flush();
    if (!result) return core::Fail(result.error());
    for (auto& [id, text] : result->text) translations_[id] = text;
    stats_.from_cache = result->from_cache;
    stats_.kept_source = result->kept_source;
    stats_.requests = result->requests;
    return core::Ok();
  }

  // The translated blocks of a page, with their units and the glyphs they replace.
  struct Placement {
    std::vector<PlacedText> texts;
    std::vector<std::string> ids;
    std::vector<std::vector<GlyphSource>> glyphs;
    nlohmann::json kept = nlohmann::json::array();  // blocks left as drawn: label and box
  };

  // A page on its way through typesetting: what the writer needs once its overlay is laid out.
  struct PendingPage {
    PageModel page;
    Placement placement;
  };

  // Pages are typeset on a second thread while this one prepares the next pages and edits the
  // ones typeset (the source document is used on this thread only).
  core::Status Render() {
    // The overlay file is removed at the end whether or not writing succeeded.
    std::string overlay = core::JoinPath(r_.job_dir, ".velmdoc-overlay.pdf");
    std::string all_text;
    for (const auto& [id, text] : translations_) all_text += text;
    TypesetThread typesetting(overlay, r_.target_language, r_.custom_font, all_text);
    TranslatedWriter writer(doc_->qpdf());
    std::vector<std::pair<int, Matrix>> overlay_pages;
    std::deque<PendingPage> pending;
    // Each Next result is paired with the oldest pending page, so results must come back in the
    // order the pages were added; at most kAhead pages wait beyond the one being added.
    for (int i = 0; i < stats_.pages; ++i) {
      TRY(Cancelled());
      pending.push_back(TRY(Prepare(i)));
      const PendingPage& added = pending.back();
      typesetting.Add(added.page.width, added.page.height, added.placement.texts);
      if (pending.size() > TypesetThread::kAhead) {
        TRY(Edit(pending.front(), TRY(typesetting.Next()), writer, overlay_pages));
        pending.pop_front();
      }
    }
    // Drains the pages still waiting once every page has been added.
    for (; !pending.empty(); pending.pop_front()) {
      TRY(Edit(pending.front(), TRY(typesetting.Next()), writer, overlay_pages));
    }
    // Finish must complete before AttachOverlay reads the overlay file.
    TRY(typesetting.Finish());
    core::IgnoreError(core::WriteFileAtomic(core::JoinPath(r_.job_dir, kReplacedFileName),
                                            replaced_.dump(), 0644),
                      "the replaced boxes are a record for checks, not part of the result");
    // Wrapped in a lambda so that the overlay is deleted after every outcome of these steps, and
    // the status is returned only after that.
    auto done = [&]() -> core::Status {
      TRY(writer.AttachOverlay(overlay, overlay_pages));
      std::string translated = core::JoinPath(
          r_.job_dir, Wanted(r_, "translated") ? "translated.pdf" : ".velmdoc-translated.pdf");
      TRY(writer.Write(translated));
      if (Wanted(r_, "bilingual")) {
        Report("rendering", 97, "正在生成双语 PDF");
        TRY(writer.WriteBilingual(BilingualLayoutFor(r_.layout_mode),
                                  core::JoinPath(r_.job_dir, "bilingual.pdf")));
      }
      if (!Wanted(r_, "translated")) std::remove(translated.c_str());
      return core::Ok();
    }();
    std::remove(overlay.c_str());
    return done;
  }

  // Page `i` with the blocks to draw over it and the glyphs they replace.
  core::Result<PendingPage> Prepare(int i) {
    // A kept page is moved out and its entry erased, so memory is released page by page; any other
    // page is parsed and analysed again here.
    auto kept = kept_.find(i);
    PendingPage out{kept != kept_.end() ? std::move(kept->second.first) : TRY(doc_->ParsePage(i)),
                    {}};
    const PageModel& page = out.page;
    if (!HasText(page)) return out;
    PageLayout layout = kept != kept_.end() ? std::move(kept->second.second) : AnalyzeLayout(page);
    if (kept != kept_.end()) kept_.erase(kept);
    out.placement = Place(i, page, layout);
    return out;
  }

  // Removes the page's replaced glyphs and draws its inline formulas where `typeset` put them.
  // A translation that does not fit even at the smallest size leaves its source in place.
  core::Status Edit(PendingPage& p, const Typesetter::PageResult& typeset, TranslatedWriter& writer,
                    std::vector<std::pair<int, Matrix>>& overlay_pages) {
    const int i = p.page.index;
    std::vector<std::string> unfit_ids;
    // Clearing an unfit block's glyph list leaves its source glyphs on the page.
    for (int u : typeset.unfit) {
      unfit_ids.push_back(p.placement.ids[u]);
      p.placement.glyphs[u].clear();
    }
    stats_.unfit += static_cast<int>(unfit_ids.size());
    PageEdit edit;
    for (const auto& glyphs : p.placement.glyphs) {
      edit.remove.insert(edit.remove.end(), glyphs.begin(), glyphs.end());
    }
    edit.moves = typeset.moves;
    RecordReplaced(i, p.placement, typeset, unfit_ids);
    // Pages with no translated block are not edited and get no overlay page; a page whose blocks
    // were all unfit is still edited.
    if (!p.placement.texts.empty()) {
      TRY(writer.EditPage(p.page, edit));
      overlay_pages.emplace_back(i, OverlayToUser(p.page));
    }
    if (i % 10 == 9 || i + 1 == stats_.pages) {
      Report("rendering", 85 + 10 * (i + 1) / stats_.pages,
             core::Sprintf("正在排版：第 %d/%d 页", i + 1, stats_.pages));
    }
    return core::Ok();
  }

  // A block without a translation (untranslatable, without words, or not yet translated) is
  // recorded as kept with its label and box; GrowLimit bounds how far down a translated box may
  // grow.
  Placement Place(int index, const PageModel& page, const PageLayout& layout) const {
    Placement p;
    for (std::size_t k = 0; k < layout.blocks.size(); ++k) {
      std::string id = UnitID(index, static_cast<int>(k));
      auto it = translations_.find(id);
      const Block& b = layout.blocks[k];
      if (it == translations_.end()) {
        p.kept.push_back(
            {{"label", LabelName(b.label)}, {"box", {b.box.x0, b.box.y0, b.box.x1, b.box.y1}}});
        continue;
      }
      Segment seg = BuildSegment(page, b);
      p.texts.push_back({b.box, b.size, b.color, it->second, std::move(seg.formulas),
                         GrowLimit(page, layout, k)});
      p.ids.push_back(std::move(id));
      p.glyphs.emplace_back();
      for (const Line& line : b.lines) {
        for (int g : line.glyphs) p.glyphs.back().push_back(page.glyphs[g].src);
      }
    }
    return p;
  }

  // Which areas of each page changed, so that checks can compare everything else, and which
  // blocks kept their source: not translatable, or (`unfit`) their translation did not fit.
  void RecordReplaced(int page, const Placement& p, const Typesetter::PageResult& typeset,
                      const std::vector<std::string>& unfit) {
    // Pages with nothing placed and nothing kept leave no record.
    const std::vector<PlacedText>& placed = p.texts;
    if (placed.empty() && p.kept.empty()) return;
    nlohmann::json boxes = nlohmann::json::array();
    auto add = [&](const Rect& r) { boxes.push_back({r.x0, r.y0, r.x1, r.y1}); };
    for (std::size_t k = 0; k < placed.size(); ++k) {
      if (std::ranges::find(typeset.unfit, static_cast<int>(k)) == typeset.unfit.end()) {
        add(placed[k].box);
      }
    }
    for (const Rect& r : typeset.drawn) add(r);
    for (const FormulaMove& m : typeset.moves) {
      // A moved formula is recorded at its destination with its original size, e.g. from-width 10
      // and from-height 4 moved to (50, 80) gives [50, 80, 60, 84].
      add({m.to.x, m.to.y, m.to.x + m.from.Width(), m.to.y + m.from.Height()});
    }
    replaced_.push_back({{"page", page + 1}, {"boxes", boxes}, {"unfit", unfit}, {"kept", p.kept}});
  }

  // Collected across all pages and written once, after typesetting finishes.
  nlohmann::json replaced_ = nlohmann::json::array();
  core::Context ctx_;
  // `r_` and `progress_` are references, so the request and the sink must outlive the Job; RunJob
  // keeps the Job only for the call.
  const JobRequest& r_;
  std::string cache_dir_;
  const ProgressSink& progress_;
  Checkpoint checkpoint_;
  std::unique_ptr<SourceDocument> doc_;
  JobStats stats_;
  std::vector<Paragraph> paragraphs_;
  std::map<std::string, std::string> translations_;
  // Short documents keep their parsed pages for rendering instead of parsing them twice.
  static constexpr int kKeptPages = 64;
  // Parsed pages waiting for their layout.
  static constexpr std::size_t kQueuedPages = 4;
  // Filled after analysis and emptied page by page by Prepare during rendering.
  std::map<int, std::pair<PageModel, PageLayout>> kept_;
};

}  // namespace

core::Result<JobStats> RunJob(const core::Context& ctx, const JobRequest& request,
                              const std::string& cache_dir, const ProgressSink& progress) {
  return Job(ctx, request, cache_dir, progress).Run();
}

void WriteProgressFile(const std::string& job_dir, const JobProgress& progress) {
  nlohmann::json j = {
      {"stage", progress.stage}, {"percent", progress.percent}, {"detail", progress.detail}};
  // A failed write is ignored, so a reader may see the previous progress until the next report.
  core::IgnoreError(core::WriteFileAtomic(core::JoinPath(job_dir, "progress.json"), j.dump(), 0644),
                    "the next report writes progress again; the job goes on");
}

}  // namespace velmdoc::engine
