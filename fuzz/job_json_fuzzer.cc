// job.json as found on disk: any file a crash, a disk error or another program left there.
// What decodes must encode to a document that decodes to the same job.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pdftranslator/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto job = velmdoc::pdftranslator::DecodeJob(text);
  if (!job) return 0;
  std::string encoded = velmdoc::pdftranslator::EncodeJob(*job);
  auto again = velmdoc::pdftranslator::DecodeJob(encoded);
  if (!again) __builtin_trap();
  if (velmdoc::pdftranslator::EncodeJob(*again) != encoded) __builtin_trap();
  return 0;
}
