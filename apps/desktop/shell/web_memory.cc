/*
 * Turns the budgets of web_budget.h into WebKit's memory pressure settings and makes the web
 * context that runs under them.
 */
#include "web_memory.h"

#include "web_budget.h"

namespace qm::desktop {
namespace {

// The caller owns the result and frees it. The thresholds are fractions of the limit: the web
// process's 200 MB give marks at 66 and 100 MB, the network process's 100 MB at 33 and 50 MB.
WebKitMemoryPressureSettings* pressure(MemoryBudget budget) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, budget.limit_mb);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, MemoryBudget::kLetsGoFrom);
  webkit_memory_pressure_settings_set_strict_threshold(settings, MemoryBudget::kCollectsFrom);
  return settings;
}

}  // namespace

WebKitWebContext* new_lean_web_context(WebKitWebsiteDataManager* data) {
  // The network process's settings hold for every one made after this.
  WebKitMemoryPressureSettings* network = pressure(kNetworkProcessBudget);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitMemoryPressureSettings* web = pressure(kWebProcessBudget);
  // Both properties can be set only at construction, hence g_object_new with them instead of
  // setters on a finished context.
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
