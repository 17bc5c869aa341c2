// job.json as found on disk: any file a crash, a disk error or another program left there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pdftranslator/types.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pt = velmdoc::pdftranslator;
  velmdoc::fuzz::CheckRoundTrip(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](std::string_view text) { return pt::DecodeJob(text); },
      [](const pt::Job& job) { return pt::EncodeJob(job); });
  return 0;
}
