#include "tools/dashboard/state.h"

#include "base/strict_json.h"

namespace qm::tools::dashboard {
namespace {

// An optional text member: missing or null is none.
Result<std::optional<std::string>, std::string> optional_state_text(const Json& object,
                                                                    const char* member) {
  const auto found = object.find(member);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return Err("`" + std::string(member) +
               "`: invalid type: " + std::string(json_kind_name(*found)) + ", expected a string");
  }
  return std::optional<std::string>(found->get<std::string>());
}

void append_state_text(std::string& out, std::string_view name, const std::string& value) {
  out += '"';
  out += name;
  out += "\":";
  out += to_json_text(Json(value));
}

}  // namespace

Result<RefreshSetup, std::string> read_refresh_setup(const Json& value) {
  if (!value.is_object()) {
    return Err("invalid type: " + std::string(json_kind_name(value)) +
               ", expected struct RefreshSetup");
  }
  const auto mode = value.find("mode");
  if (mode == value.end()) return Err(std::string("missing field `mode`"));
  auto read_mode = read_refresh_mode(*mode);
  if (!read_mode) return Err("`mode`: " + read_mode.error());
  auto instructions = optional_state_text(value, "instructions");
  if (!instructions) return Err(instructions.error());
  auto recipe_error = optional_state_text(value, "recipe_error");
  if (!recipe_error) return Err(recipe_error.error());
  return RefreshSetup{*read_mode, std::move(*instructions), std::move(*recipe_error)};
}

void append_refresh_setup_json(std::string& out, const RefreshSetup& setup) {
  out += "{\"mode\":";
  out += setup.mode == RefreshMode::recipe ? "\"recipe\"" : "\"agent\"";
  if (setup.instructions) {
    out += ',';
    append_state_text(out, "instructions", *setup.instructions);
  }
  if (setup.recipe_error) {
    out += ',';
    append_state_text(out, "recipe_error", *setup.recipe_error);
  }
  out += '}';
}

Result<DashboardState, std::string> read_dashboard_state(std::string_view text) {
  if (text.size() > kStateMaxBytes) return Err(std::string("the record is too large"));
  auto parsed = parse_strict_json(text);
  if (!parsed) return Err(parsed.error().message);
  const Json& value = *parsed;
  if (!value.is_object()) {
    return Err("invalid type: " + std::string(json_kind_name(value)) +
               ", expected struct DashboardState");
  }
  DashboardState state;
  auto data_as_of = optional_state_text(value, "data_as_of");
  if (!data_as_of) return Err(data_as_of.error());
  state.data_as_of = std::move(*data_as_of);
  if (const auto check = value.find("check"); check != value.end() && !check->is_null()) {
    auto record = read_layout_check_record(*check);
    if (!record) return Err("`check`: " + record.error());
    state.check = std::move(*record);
  }
  if (const auto refresh = value.find("refresh"); refresh != value.end() && !refresh->is_null()) {
    auto setup = read_refresh_setup(*refresh);
    if (!setup) return Err("`refresh`: " + setup.error());
    state.refresh = std::move(*setup);
  }
  return state;
}

std::string dashboard_state_json(const DashboardState& state) {
  std::string out = "{\"data_as_of\":";
  out += state.data_as_of ? to_json_text(Json(*state.data_as_of)) : "null";
  out += ",\"check\":";
  if (state.check) {
    append_layout_check_record_json(out, *state.check);
  } else {
    out += "null";
  }
  if (state.refresh) {
    out += ",\"refresh\":";
    append_refresh_setup_json(out, *state.refresh);
  }
  out += '}';
  return out;
}

std::string dashboard_state_key(const Uuid& project, std::string_view name) {
  return "dashboard." + project.text() + "." + std::string(name);
}

Result<DashboardState, store::StoreError> load_dashboard_state(store::Store& store,
                                                               const Uuid& project,
                                                               std::string_view name) {
  auto stored = store.kv_get(dashboard_state_key(project, name));
  if (!stored) return Err(std::move(stored).error());
  if (!stored->has_value()) return DashboardState{};
  auto state = read_dashboard_state(**stored);
  if (!state) return DashboardState{};
  return std::move(*state);
}

Result<void, store::StoreError> save_dashboard_state(store::Store& store, const Uuid& project,
                                                     std::string_view name,
                                                     const DashboardState& state) {
  const std::string text = dashboard_state_json(state);
  if (text.size() > kStateMaxBytes) {
    return Err(
        store::StoreError::message("the dashboard's record is over 1 MB, so it wasn't saved"));
  }
  return store.kv_set(dashboard_state_key(project, name), text);
}

DashboardLocks::Guard DashboardLocks::lock(const Uuid& project, std::string_view name) {
  std::shared_ptr<std::mutex> mutex;
  {
    std::lock_guard table(mutex_);
    // Keys whose lock nobody holds any more are dropped now and then, so the
    // table stays the size of what is in use.
    if (locks_.size() > 64) {
      for (auto it = locks_.begin(); it != locks_.end();) {
        it = it->second.expired() ? locks_.erase(it) : std::next(it);
      }
    }
    auto& slot = locks_[dashboard_state_key(project, name)];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<std::mutex>();
      slot = mutex;
    }
  }
  return Guard(std::move(mutex));
}

DashboardLocks& dashboard_locks() {
  static DashboardLocks locks;
  return locks;
}

Result<DashboardState, store::StoreError> update_dashboard_state(
    store::Store& store, const Uuid& project, std::string_view name,
    const std::function<void(DashboardState&)>& change) {
  auto held = dashboard_locks().lock(project, name);
  auto state = load_dashboard_state(store, project, name);
  if (!state) return state;
  change(*state);
  if (auto saved = save_dashboard_state(store, project, name, *state); !saved) {
    return Err(std::move(saved).error());
  }
  return state;
}

}  // namespace qm::tools::dashboard
