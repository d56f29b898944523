#include "web_memory.h"

namespace qm::desktop {
namespace {

// WebKit lets go of caches from a third of the limit on and works harder
// from half of it (its default thresholds), and never ends the process for
// it: the web process begins to trim at 100 MB, the network process at 33.
constexpr guint kWebProcessLimitMb = 300;
constexpr guint kNetworkProcessLimitMb = 100;

WebKitMemoryPressureSettings* pressure(guint limit_mb) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  return settings;
}

}  // namespace

WebKitWebContext* new_lean_web_context(WebKitWebsiteDataManager* data) {
  // The network process's settings hold for every one made after this.
  WebKitMemoryPressureSettings* network = pressure(kNetworkProcessLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitMemoryPressureSettings* web = pressure(kWebProcessLimitMb);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                  data, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void lean_view_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace qm::desktop
