// ListCustomModels and TestModelConnection on the record the settings page is editing.
#include <chrono>

#include "app/app_settings.h"
#include "config/config_json.h"
#include "custommodels/service_calls.h"

namespace velmdoc::app {

using nlohmann::json;

namespace {

// Parses the record the page is still editing, which has not been saved. A parse failure is
// wrapped with the invalid-arguments text, so the page reports bad arguments rather than a
// configuration error.
core::Result<config::Config> Record(const json& record) {
  auto cfg = config::FromJSON(record);
  if (!cfg) return core::Fail(core::Error::Wrap(bridge::kErrInvalidArguments.text, cfg.error()));
  return *std::move(cfg);
}

}  // namespace

void BindSettingsModels(App& app, bridge::Registry& r, std::string_view service) {
  r.Bind(service, "ListCustomModels",
         [&app](json record, std::string use) -> core::Result<std::vector<std::string>> {
           config::Config cfg = TRY(Record(record));
           // Discovery gets a 20-second limit on top of the call context. TestModelConnection
           // below has no extra limit of its own.
           auto ctx = core::Context::WithTimeout(app.CallContext(), std::chrono::seconds(20));
           return custommodels::Discover(ctx, use, cfg);
         });
  r.Bind(service, "TestModelConnection", [&app](json record, std::string use) -> core::Status {
    config::Config cfg = TRY(Record(record));
    return custommodels::TestModelConnection(app.CallContext(), use, cfg);
  });
}

}  // namespace velmdoc::app
