// The account pages: wallet, ledger, API keys, products and top-up orders.
#include "app/app_settings.h"
#include "kestoapi/console_ops.h"

namespace velmdoc::app {

using nlohmann::json;

namespace {

// Converts a typed result to JSON through that type's to_json and passes errors through unchanged.
// The key-creation and key-deletion calls return their results directly instead of using it.
template <typename T>
core::Result<json> AsJSON(core::Result<T> r) {
  if (!r) return core::Fail(r.error());
  return json(*r);
}

}  // namespace

void BindSettingsConsole(App& app, bridge::Registry& r, std::string_view service) {
  namespace k = kestoapi;
  r.Bind(service, "GetKESTOWalletSummary",
         [&app] { return AsJSON(k::GetKESTOWalletSummary(app.CallContext())); });
  // The page number and page size are forwarded as received, without range checks.
  r.Bind(service, "GetKESTOWalletLedger", [&app](std::int64_t page, std::int64_t page_size) {
    return AsJSON(k::GetKESTOWalletLedger(app.CallContext(), page, page_size));
  });
  r.Bind(service, "GetKESTOApiKeys",
         [&app] { return AsJSON(k::GetKESTOApiKeys(app.CallContext())); });
  r.Bind(service, "CreateKESTOApiKey",
         [&app](std::string name) { return k::CreateKESTOApiKey(app.CallContext(), name); });
  r.Bind(service, "DeleteKESTOApiKey",
         [&app](std::int64_t id) { return k::DeleteKESTOApiKey(app.CallContext(), id); });
  r.Bind(service, "GetKESTOProducts",
         [&app] { return AsJSON(k::GetKESTOProducts(app.CallContext())); });
  r.Bind(service, "CreateKESTOOrder", [&app](std::int64_t product_id, std::string pay_method) {
    return AsJSON(k::CreateKESTOOrder(app.CallContext(), product_id, pay_method));
  });
  r.Bind(service, "QueryKESTOOrder", [&app](std::int64_t order_id) {
    return AsJSON(k::QueryKESTOOrder(app.CallContext(), order_id));
  });
  // The bound call stays pending for as long as PollKESTOOrderUntilPaid runs, and it is limited
  // only by the call context.
  r.Bind(service, "PollKESTOOrderUntilPaid", [&app](std::int64_t order_id) {
    return AsJSON(k::PollKESTOOrderUntilPaid(app.CallContext(), order_id));
  });
  r.Bind(service, "GetKESTOOrders",
         [&app] { return AsJSON(k::GetKESTOOrders(app.CallContext())); });
}

}  // namespace velmdoc::app
