// The command dispatcher: the one entry through which the web interface
// reaches the native core. It finds a command by its exact name among the 104
// names of the command table, reads the command's arguments in table order,
// hands the body the shared services it takes, runs it where the table says
// (inside the call, as a task, or on a blocking worker) and answers exactly
// once with JSON, raw bytes or an error value.
//
// Thread safety: `invoke` is called on the thread that delivers IPC calls
// (the GTK main thread in the application); bodies of asynchronous commands
// run on the runtime's threads. Bodies are registered before the first call
// and never change afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "core/model_types.h"
#include "desktop/app/channel.h"
#include "desktop/app/resource_table.h"
#include "desktop/app/runtime.h"
#include "desktop/commands/command_args.h"

namespace qm::desktop {

// One answer to one call. A JSON answer keeps its members in the order they
// were written: every answer type declares its member order, and the page
// and its tests read the text as written.
struct Answer {
  enum class Kind : uint8_t { json, bytes, error };
  Kind kind = Kind::json;
  OrderedJson value;           // the JSON answer, or the error value (a string, or an object)
  std::vector<uint8_t> bytes;  // Kind::bytes only

  static Answer json(OrderedJson v) { return {Kind::json, std::move(v), {}}; }
  static Answer raw(std::vector<uint8_t> b) { return {Kind::bytes, nullptr, std::move(b)}; }
  static Answer fail(std::string sentence) {
    return {Kind::error, OrderedJson(std::move(sentence)), {}};
  }
  static Answer fail_value(OrderedJson error) { return {Kind::error, std::move(error), {}}; }
  bool ok() const { return kind != Kind::error; }
  // The JSON text of a json or error answer; invalid UTF-8 is replaced.
  std::string json_text() const {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
};

// Receives the one answer of a call; may be called from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void answer(Answer answer) = 0;
};

// The application handle as commands see it.
class App {
 public:
  virtual ~App() = default;
  // The channel the page made with this id (the page's id space is its own).
  virtual std::shared_ptr<Channel> channel(uint64_t id) = 0;
  // Sends an event to every listener of the page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Starts a recount of the chats that wait for the user and an update of
  // the waiting-chat dot, and returns at once; nothing before the
  // notifications exist.
  virtual void refresh_notifications() {}
  // A chat's turn ended after `elapsed`: refreshes the dot and notifies the
  // user when that is due; returns at once.
  // The calling window's resource table; none where no window hosts the page.
  virtual ResourceTable* resource_table() { return nullptr; }
  virtual void notify_turn(const Uuid& chat, const std::string& project_root,
                           core::TurnEndReason reason, std::chrono::milliseconds elapsed) {
    (void)chat, (void)project_root, (void)reason, (void)elapsed;
    refresh_notifications();
  }
};

// The shared services commands may take, each registered once at start-up.
enum class Service : uint8_t {
  app,
  store,
  resources,
  scheduler,
  accounts,
  dashboards,
  reporter,
  connections,
  updater
};
std::string_view service_name(Service service);

// Each service is kept as the type it was registered with, together with the
// base types it may also be read as; reading it as any other type answers
// null instead of reinterpreting the object (a base other than the first
// sits at another address).
class ManagedState {
 public:
  // Registers a service, readable as `T` and as each of `Also`; a second
  // registration of the same service is ignored.
  template <class T, class... Also>
  void manage(Service service, std::shared_ptr<T> value) {
    static_assert((std::is_base_of_v<Also, T> && ...),
                  "a service is read only as itself or a base");
    std::map<std::type_index, std::shared_ptr<void>> views;
    (views.emplace(typeid(Also),
                   std::static_pointer_cast<void>(std::static_pointer_cast<Also>(value))),
     ...);
    views.emplace(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    std::lock_guard lock(mu_);
    slots_.try_emplace(service, std::move(views));
  }
  // The service as `T`; null when it is not registered, or not as `T`.
  template <class T>
  std::shared_ptr<T> get(Service service) const {
    std::lock_guard lock(mu_);
    auto it = slots_.find(service);
    if (it == slots_.end()) return nullptr;
    auto view = it->second.find(typeid(T));
    return view == it->second.end() ? nullptr : std::static_pointer_cast<T>(view->second);
  }
  bool has(Service service) const {
    std::lock_guard lock(mu_);
    return service == Service::app || slots_.count(service) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::map<Service, std::map<std::type_index, std::shared_ptr<void>>> slots_;
};

enum class Runs : uint8_t { sync, async, blocking };

struct ArgSpec {
  std::string key;
  ArgType type;
};

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;      // in reading order
  std::vector<Service> services;  // taken after the arguments
  Runs runs = Runs::async;
  std::string worker_failure;  // "<What> task failed: " for blocking commands
  std::string unavailable;     // the answer while the feature is not in this build
  bool long_running = false;   // holds its task for minutes (a turn): the elastic pool
};

// The 104 commands.
const std::vector<CommandSpec>& command_table();
// The command of exactly this name (bytes compared, no folding), or null.
const CommandSpec* find_command(std::string_view name);

// What a body receives: the arguments as read (key to value; null for none),
// the channels named by channel arguments, the services, the call's
// arguments as they came (for a body that must tell an absent key from
// null itself), and the Stop of its task: a long-running command's is
// cancelled when the runtime stops, so its long work can end early.
struct CommandContext {
  const CommandSpec& spec;
  Json args;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  App& app;
  ManagedState& state;
  Runtime& runtime;
  Json raw_args = Json::object();
  CancellationToken stop;
};

using Body = std::function<Answer(CommandContext&)>;

class Dispatcher {
 public:
  Dispatcher(App& app, ManagedState& state, Runtime& runtime);

  // Gives a command its body. Commands without one answer their
  // not-in-this-build sentence once their arguments are read.
  void set_body(std::string_view name, Body body);

  // Handles a call: answers false (and does not answer) when the name matches
  // no command; otherwise answers through `responder`, now or later.
  bool invoke(std::string_view name, Json args, std::shared_ptr<Responder> responder);

  // `invoke`, answering "Command <name> not found" for an unknown name.
  void dispatch(std::string_view name, Json args, std::shared_ptr<Responder> responder);

 private:
  void run(const CommandSpec& spec, Json args, const std::shared_ptr<Responder>& responder);

  App& app_;
  ManagedState& state_;
  Runtime& runtime_;
  std::map<std::string, Body, std::less<>> bodies_;
};

}  // namespace qm::desktop
