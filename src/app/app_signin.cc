// Sign-in, refresh, sign-out and the session state; the profile the account menu shows.
#include "app/app_signin.h"

#include "kestoapi/console.h"

namespace velmdoc::app {

using nlohmann::json;

void BindSignIn(App& app, bridge::Registry& r, std::string_view service) {
  signin::Service& s = app.SignIn();
  // The browser sign-ins stay pending until the flow ends (callback, cancel or time-out).
  r.Bind(service, "StartKESTOLogin", [&app, &s] { return s.StartKESTOLogin(app.CallContext()); });
  r.Bind(service, "StartGoogleLogin", [&app, &s] { return s.StartGoogleLogin(app.CallContext()); });
  r.Bind(service, "EmailLogin", [&app, &s](std::string email, std::string password) {
    return s.EmailLogin(app.CallContext(), email, password);
  });
  r.Bind(service, "SendEmailCode",
         [&app, &s](std::string email) { return s.SendEmailCode(app.CallContext(), email); });
  r.Bind(service, "RegisterEmail",
         [&app, &s](std::string email, std::string password, std::string code) {
           return s.RegisterEmail(app.CallContext(), email, password, code);
         });
  r.Bind(service, "RefreshKESTOToken",
         [&app, &s] { return s.RefreshKESTOToken(app.CallContext()); });
  r.Bind(service, "LogoutKESTO", [&s] { return s.LogoutKESTO(); });
  r.Bind(service, "GetKESTOSessionState", [&s] { return s.GetKESTOSessionState(); });
  r.Bind(service, "GetKESTOProfile",
         [&app]() -> core::Result<json> { return kestoapi::GetKESTOProfile(app.CallContext()); });
}

}  // namespace velmdoc::app
