/*
 * Reads and writes the two JSON-lines artifacts of a job directory. ForEachLine loads a whole file
 * after a size check, splits it on newlines, skips blank lines and rejects over-long ones. Each
 * remaining line is parsed as a JSON object and decoded field by field through the json_fields
 * readers. In translations.jsonl, a record with an empty recordType is a translation and one with
 * "batch" is a batch fact, which is validated, checked for a unique batchRef and added to the
 * charge total; any other type fails the whole read. The writers emit the same line shapes,
 * translations before batches, and pass the text to WriteJobFile.
 */
#include "pdftranslator/artifacts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.h"
#include "core/gofmt.h"
#include "pdftranslator/job_files.h"
#include "pdftranslator/json_fields.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

namespace {

using Json = nlohmann::ordered_json;
using namespace json_fields;

constexpr char kRecordTypeBatch[] = "batch";

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

core::Error DecodeError(const std::string& path, const core::Error& cause) {
  return core::Errorf("pdftranslator: decode %s: %w", core::BaseName(path), cause);
}

core::Result<Json> ParseObject(std::string_view line) {
  // With exceptions off, invalid JSON becomes a discarded value and is returned as an ordinary
  // error.
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return core::Fail(core::Error("invalid JSON"));
  if (!value.is_object()) return core::Fail(core::Error("record is not an object"));
  return value;
}

core::Result<TranslationRecord> DecodeTranslation(const Json& obj) {
  TranslationRecord rec;
  TRY(ReadString(obj, "unitId", rec.UnitID));
  TRY(ReadString(obj, "text", rec.Text));
  TRY(ReadString(obj, "batchRef", rec.BatchRef));
  TRY(ReadString(obj, "engine", rec.Engine));
  TRY(ReadString(obj, "model", rec.Model));
  return rec;
}

core::Result<TranslationBatchFact> DecodeBatch(const Json& obj) {
  TranslationBatchFact batch;
  TRY(ReadString(obj, "batchRef", batch.BatchRef));
  TRY(ReadStrings(obj, "unitIds", batch.UnitIDs));
  // An absent or null chargedAmount leaves the charge at 0; any other non-number value is a field
  // error.
  if (auto it = obj.find("chargedAmount"); it != obj.end() && !it->is_null()) {
    if (!it->is_number()) return core::Fail(FieldError("chargedAmount", "number"));
    batch.ChargedAmount = it->get<double>();
  }
  return batch;
}

core::Result<UnitRecord> DecodeUnit(const Json& obj) {
  UnitRecord unit;
  TRY(ReadString(obj, "id", unit.ID));
  TRY(ReadString(obj, "text", unit.Text));
  TRY(ReadInt(obj, "page", unit.Page));
  TRY(ReadInt(obj, "order", unit.Order));
  TRY(ReadStrings(obj, "layoutRefs", unit.LayoutRefs));
  return unit;
}

// Reads an artifact file that must be regular; calls `fn` for every non-blank line.
template <typename Fn>
core::Status ForEachLine(const std::string& path, Fn&& fn) {
  struct stat st;
  // The size check uses lstat and is skipped when lstat fails, leaving ReadFile to report that
  // error; a file of exactly kMaxArtifactBytes is still read.
  if (::lstat(path.c_str(), &st) == 0 && st.st_size > kMaxArtifactBytes) {
    return core::Fail(DecodeError(path, core::Error("file too large")));
  }
  std::string data = TRY(core::ReadFile(path));
  std::string_view rest = data;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still processed; a trailing newline leaves an empty rest
    // and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The length test comes before the blank test, so even a line of only spaces longer than
    // kMaxArtifactLine fails the read.
    if (line.size() > kMaxArtifactLine) {
      return core::Fail(DecodeError(path, core::Error("line too long")));
    }
    if (IsBlank(line)) continue;
    TRY(fn(line));
  }
  return core::Ok();
}

std::string DumpLine(const Json& value) {
  // Compact output, with invalid UTF-8 replaced instead of throwing, so one bad string cannot stop
  // a write; every record ends in a newline.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

core::Status ValidateBatchFact(const TranslationBatchFact& batch) {
  // The negated isfinite rejects NaN, which the < 0 test alone would let through, as well as
  // infinite charges.
  if (batch.BatchRef.empty() || batch.UnitIDs.empty() || !std::isfinite(batch.ChargedAmount) ||
      batch.ChargedAmount < 0) {
    return core::Fail(core::Error("pdftranslator: invalid translation batch fact"));
  }
  for (const std::string& id : batch.UnitIDs) {
    if (id.empty()) {
      return core::Fail(core::Error("pdftranslator: translation batch fact has an empty unit ID"));
    }
  }
  // The views point into batch.UnitIDs and live only while batch does; only a unit repeated within
  // this one batch is a conflict, e.g. unitIds ["a","b","a"] fails for unit "a".
  std::set<std::string_view> seen;
  for (const std::string& id : batch.UnitIDs) {
    if (!seen.insert(id).second) {
      return core::Fail(
          core::Errorf("%w for unit %q", core::Error(kErrConflictingArtifactRecord), id));
    }
  }
  return core::Ok();
}

core::Result<TranslationArtifact> ReadTranslationArtifact(const std::string& path) {
  TranslationArtifact artifact;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is not an error: a job with no translations yet reads as an empty artifact.
    if (errno == ENOENT) return artifact;
    return core::Fail(core::Error::FromErrno("lstat", path, errno));
  }
  // lstat does not follow links, so a symbolic link even to a regular file is rejected here.
  if (!S_ISREG(st.st_mode)) return core::Fail(NotRegularError(path));

  std::set<std::string> batch_refs;
  TRY(ForEachLine(path, [&](std::string_view line) -> core::Status {
    auto obj = ParseObject(line);
    if (!obj) return core::Fail(DecodeError(path, obj.error()));
    std::string record_type;
    // A recordType that is not a string fails the read; an empty value selects a translation
    // record.
    if (auto typed = ReadString(*obj, "recordType", record_type); !typed) {
      return core::Fail(DecodeError(path, typed.error()));
    }
    if (record_type.empty()) {
      auto rec = DecodeTranslation(*obj);
      if (!rec) return core::Fail(DecodeError(path, rec.error()));
      artifact.Translations.push_back(std::move(*rec));
      return core::Ok();
    }
    if (record_type != kRecordTypeBatch) {
      return core::Fail(
          core::Errorf("pdftranslator: unknown translation artifact record %q", record_type));
    }
    auto batch = DecodeBatch(*obj);
    if (!batch) return core::Fail(DecodeError(path, batch.error()));
    TRY(ValidateBatchFact(*batch));
    // A batchRef must be unique across the whole file, while the same unit id in two different
    // batches is not checked.
    if (!batch_refs.insert(batch->BatchRef).second) {
      return core::Fail(core::Errorf("%w for batch %q", core::Error(kErrConflictingArtifactRecord),
                                     batch->BatchRef));
    }
    artifact.ChargedAmount += batch->ChargedAmount;
    artifact.Batches.push_back(std::move(*batch));
    return core::Ok();
  }));
  // CheckpointVersion is the batch count: a file with three batch lines reads as version 3.
  artifact.CheckpointVersion = static_cast<int>(artifact.Batches.size());
  return artifact;
}

core::Result<std::vector<UnitRecord>> ReadUnitsFile(const std::string& path) {
  TRY(CheckRegularFile(path));
  std::vector<UnitRecord> units;
  TRY(ForEachLine(path, [&](std::string_view line) -> core::Status {
    auto obj = ParseObject(line);
    if (!obj) return core::Fail(DecodeError(path, obj.error()));
    auto unit = DecodeUnit(*obj);
    if (!unit) return core::Fail(DecodeError(path, unit.error()));
    units.push_back(std::move(*unit));
    return core::Ok();
  }));
  return units;
}

core::Status WriteTranslationArtifact(const std::string& path,
                                      const std::vector<TranslationRecord>& translations,
                                      const std::vector<TranslationBatchFact>& batches) {
  std::string out;
  for (const TranslationRecord& rec : translations) {
    out += DumpLine(Json{{"unitId", rec.UnitID},
                         {"text", rec.Text},
                         {"batchRef", rec.BatchRef},
                         {"engine", rec.Engine},
                         {"model", rec.Model}});
  }
  for (const TranslationBatchFact& batch : batches) {
    out += DumpLine(Json{{"recordType", kRecordTypeBatch},
                         {"batchRef", batch.BatchRef},
                         {"unitIds", batch.UnitIDs},
                         {"chargedAmount", JSONNumber(batch.ChargedAmount)}});
  }
  return WriteJobFile(path, out);
}

core::Status WriteUnitsFile(const std::string& path, const std::vector<UnitRecord>& units) {
  std::string out;
  for (const UnitRecord& unit : units) {
    Json line{{"id", unit.ID}, {"text", unit.Text}, {"page", unit.Page}, {"order", unit.Order}};
    // The key is left out when there are no layout references.
    if (!unit.LayoutRefs.empty()) line["layoutRefs"] = unit.LayoutRefs;
    out += DumpLine(line);
  }
  return WriteJobFile(path, out);
}

}  // namespace velmdoc::pdftranslator
