// Translation artifacts of a job directory: translations.jsonl and units.jsonl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmdoc::pdftranslator {

inline constexpr char kTranslationsFileName[] = "translations.jsonl";
inline constexpr char kUnitsFileName[] = "units.jsonl";
// Longest accepted line of an artifact file.
inline constexpr std::size_t kMaxArtifactLine = 16 * 1024 * 1024;
// Largest artifact file read; a larger one is treated as unreadable.
inline constexpr std::int64_t kMaxArtifactBytes = 256LL << 20;

// One translated unit ("recordType" absent).
struct TranslationRecord {
  std::string UnitID;
  std::string Text;
  std::string BatchRef;
  std::string Engine;
  std::string Model;

  friend bool operator==(const TranslationRecord&, const TranslationRecord&) = default;
};

// One committed batch ("recordType" "batch"); BatchRef is unique in the file.
struct TranslationBatchFact {
  std::string BatchRef;
  std::vector<std::string> UnitIDs;
  double ChargedAmount = 0;

  friend bool operator==(const TranslationBatchFact&, const TranslationBatchFact&) = default;
};

struct UnitRecord {
  std::string ID;
  std::string Text;
  int Page = 0;
  int Order = 0;
  std::vector<std::string> LayoutRefs;

  friend bool operator==(const UnitRecord&, const UnitRecord&) = default;
};

struct TranslationArtifact {
  std::vector<TranslationRecord> Translations;
  std::vector<TranslationBatchFact> Batches;
  int CheckpointVersion = 0;  // number of batch records
  double ChargedAmount = 0;   // sum of the batch charges
};

// Checks one batch record on its own (ref, unit ids, charge).
core::Status ValidateBatchFact(const TranslationBatchFact& batch);

// Reads translations.jsonl at `path`. A missing file is an empty artifact; a link or special
// file is kErrJobFileNotRegular; damaged or conflicting records are errors.
core::Result<TranslationArtifact> ReadTranslationArtifact(const std::string& path);

// Reads units.jsonl at `path`. A missing file is the file system's not-found error.
core::Result<std::vector<UnitRecord>> ReadUnitsFile(const std::string& path);

// Replaces translations.jsonl atomically: translation records first, then batch records.
core::Status WriteTranslationArtifact(const std::string& path,
                                      const std::vector<TranslationRecord>& translations,
                                      const std::vector<TranslationBatchFact>& batches);

// Replaces units.jsonl atomically.
core::Status WriteUnitsFile(const std::string& path, const std::vector<UnitRecord>& units);

}  // namespace velmdoc::pdftranslator
