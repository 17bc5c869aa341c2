#include "desktop/gtk/web_settings.h"

#include <webkit2/webkit2.h>

namespace velmdoc::desktop::gtk {
namespace {

// The front end needs a few tens of MB; past these shares of the limit WebKit first drops its
// caches, then collects garbage at every poll. Zero kill threshold: never kill the page.
constexpr guint kMemoryLimitMB = 160;
constexpr double kConservativeShare = 0.3;
constexpr double kStrictShare = 0.5;
constexpr double kPollSeconds = 5;

WebKitMemoryPressureSettings* NewPressureSettings() {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, kMemoryLimitMB);
  webkit_memory_pressure_settings_set_conservative_threshold(s, kConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(s, kStrictShare);
  webkit_memory_pressure_settings_set_kill_threshold(s, 0);
  webkit_memory_pressure_settings_set_poll_interval(s, kPollSeconds);
  return s;
}

}  // namespace

WebKitWebContext* NewLeanWebContext(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* pressure = NewPressureSettings();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitSettings* NewLeanSettings() {
  WebKitSettings* s = webkit_settings_new();
  // Software drawing: no GL stack in the web process for a page of text and buttons.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  // Pages never navigate away, so a back-forward cache would only hold memory.
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  return s;
}

}  // namespace velmdoc::desktop::gtk
