// The record the store keeps for each dashboard of a project: when its data
// was last saved, its last layout check and how it refreshes. Stored as
// compact JSON under "dashboard.<project id>.<name>" in the store's key-value
// table. A stored value that does not read (not JSON, a member given twice,
// a value of the wrong type, more than kStateMaxBytes) counts as a record
// with nothing in it, so a damaged record never blocks a dashboard. The
// functions are safe from any thread; each store call runs under the
// store's own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "store/store.h"
#include "tools/building_blocks_workbook.h"

namespace qm::tools::dashboard {

// How a dashboard refreshes: by replaying its recipe or by an agent run.
struct RefreshSetup {
  RefreshMode mode = RefreshMode::recipe;
  std::optional<std::string> instructions;
  std::optional<std::string> recipe_error;  // the recipe trial's failure
  bool operator==(const RefreshSetup&) const = default;
};

// Members in any order, others ignored; `mode` required; the two texts may
// be missing or null. Errors are reading sentences ("missing field `mode`").
Result<RefreshSetup, std::string> read_refresh_setup(const Json& value);
// {"mode":...} then each text only when present.
void append_refresh_setup_json(std::string& out, const RefreshSetup& setup);

struct DashboardState {
  std::optional<std::string> data_as_of;  // RFC 3339, UTC
  std::optional<LayoutCheckRecord> check;
  std::optional<RefreshSetup> refresh;
  bool operator==(const DashboardState&) const = default;
};

// A stored value beyond this is not read, and not written.
inline constexpr size_t kStateMaxBytes = 1 << 20;

// Reads a stored value; the error says why it does not read.
Result<DashboardState, std::string> read_dashboard_state(std::string_view text);
// Compact JSON: data_as_of and check always (null when absent), refresh
// only when present, in that order.
std::string dashboard_state_json(const DashboardState& state);

// "dashboard.<project id>.<name>".
std::string dashboard_state_key(const Uuid& project, std::string_view name);

// The stored record, or an empty one when there is none or it does not
// read. Fails only when the store does.
Result<DashboardState, store::StoreError> load_dashboard_state(store::Store& store,
                                                               const Uuid& project,
                                                               std::string_view name);
// Stores the record whole, replacing what was there. Fails when the store
// does, or when the record is over kStateMaxBytes (nothing is written then).
Result<void, store::StoreError> save_dashboard_state(store::Store& store, const Uuid& project,
                                                     std::string_view name,
                                                     const DashboardState& state);

// One lock per dashboard (project and name), so that two writers of
// different fields of the record (a data replacement and a layout check)
// can't each load, change and save it and lose the other's field. Held only
// across file and store work, never across a wait on the interface or the
// sandbox. Safe from any thread; a key's lock lives while someone holds it.
class DashboardLocks {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), held_(*mutex_) {}

   private:
    std::shared_ptr<std::mutex> mutex_;  // kept alive while held
    std::unique_lock<std::mutex> held_;
  };

  // Blocks until this dashboard's lock is free, then holds it.
  Guard lock(const Uuid& project, std::string_view name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// The process's table of dashboard locks.
DashboardLocks& dashboard_locks();

// Under this dashboard's lock: loads the record, applies `change` and saves
// it whole; answers the saved record.
Result<DashboardState, store::StoreError> update_dashboard_state(
    store::Store& store, const Uuid& project, std::string_view name,
    const std::function<void(DashboardState&)>& change);

}  // namespace qm::tools::dashboard
