/*
 * Starts a throwaway message bus and runs a D-Bus peer on it. The daemon is spawned with a config
 * file in a temporary folder and reports its address through a pipe. The peer connects, registers
 * its objects and takes its name synchronously on the constructing thread, with a main context of
 * its own as the thread default. That context then passes to a worker thread, which runs the loop
 * and brings incoming calls through on_call to the handler. Teardown stops the loop and joins the
 * thread before the objects, connection and context are released.
 */
#include "testing/bus/bus_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qm::testing {
namespace {

// Frees `error`, so the caller's pointer dangles afterwards. The BusService constructor copes by
// skipping every later step once `failure` is set.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Bounds both the RequestName call and BusService::call, so a peer that never answers costs 5
// seconds instead of a hang.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

PrivateBus::PrivateBus() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/qm-bus-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("no folder for the private bus");
  folder_ = folder;
  const std::string config = folder_ + "/bus.conf";
  {
    // The enclosing block closes the stream, which puts the whole config on disk before the daemon
    // is spawned to read it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << folder_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  int ends[2];
  // Close-on-exec keeps the original ends out of the daemon, which gets just the copy made at
  // descriptor 3. Once the parent closes its write end, a daemon that dies shows up as end of file
  // on the read end.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the private bus");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon writes its address to descriptor 3.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  const std::string config_arg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                  const_cast<char*>("--nofork"), const_cast<char*>("--print-address=3"), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    throw std::runtime_error("dbus-daemon could not start");
  }
  pid_ = pid;
  std::string line;
  char c;
  // Every byte gets its own wait of up to 10 seconds. A newline, a timeout or end of file ends the
  // loop, so `line` stays empty if the daemon wrote nothing.
  pollfd p{ends[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(ends[0]);
  // The destructor doesn't run for a constructor that throws, so the child has to be killed and
  // reaped here.
  if (line.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon gave no address");
  }
  address_ = line;
}

PrivateBus::~PrivateBus() {
  // Waiting after the signal reaps the child and makes sure the daemon has ended before its folder
  // is deleted.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

BusService::BusService(const std::string& address, const std::string& name, const std::string& path,
                       const std::string& introspection_xml, Handler handler)
    : handler_(std::move(handler)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Everything the connection dispatches goes to this context, which only
  // the service's thread runs.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  // The message-bus flag makes GDBus say Hello to the daemon while connecting, which is what gives
  // the connection its unique name.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Holds the first failure. Each later step runs only while it is empty, so all cleanup can
  // happen in one place below.
  std::string failure;
  if (bus_ == nullptr) failure = "connect: " + take_message(error);
  GDBusNodeInfo* node = nullptr;
  if (failure.empty()) {
    node = g_dbus_node_info_new_for_xml(introspection_xml.c_str(), &error);
    if (node == nullptr) failure = "introspection: " + take_message(error);
  }
  // With no property getter or setter here, GDBus passes property reads to on_call as methods of
  // org.freedesktop.DBus.Properties.
  static const GDBusInterfaceVTable vtable = {&BusService::on_call, nullptr, nullptr, {}};
  for (int i = 0; failure.empty() && node->interfaces[i] != nullptr; ++i) {
    const guint id = g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[i],
                                                       &vtable, this, nullptr, &error);
    if (id == 0) failure = "register: " + take_message(error);
    objects_.push_back(id);
  }
  if (node != nullptr) g_dbus_node_info_unref(node);
  // The name is requested after the objects are registered, so a peer that sees it appear finds
  // them in place. Calls that arrive before the thread starts wait on the context.
  if (failure.empty() && !name.empty()) {
    // DO_NOT_QUEUE (4): the name is ours now or the fake fails.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (owned == nullptr) {
      failure = "own " + name + ": " + take_message(error);
    } else {
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
      // 1 means we are now the primary owner. With flag 4, a name held by another connection gives
      // 3 instead, which ends up as a failure.
      if (reply != 1) failure = "own " + name + ": already owned";
    }
  }
  // Must happen on the thread that pushed it, and before the worker thread takes the context over.
  g_main_context_pop_thread_default(context_);
  // No thread is running yet and the destructor won't be called, so everything made so far is
  // released by hand.
  if (!failure.empty()) {
    for (guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error(failure);
  }
  // Started last, when every field the handler's thread may reach has been set.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

BusService::~BusService() {
  g_main_loop_quit(loop_);
  // After the join no handler is running, so what the handler captured may go. Destroying the
  // service from its own handler would make the thread join itself.
  thread_.join();
  for (guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  // Sources the connection left on the context are dropped with it.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::string BusService::unique_name() const {
  const char* name = g_dbus_connection_get_unique_name(bus_);
  return name != nullptr ? name : "";
}

void BusService::emit(const std::string& path, const std::string& interface,
                      const std::string& signal, GVariant* body) {
  // The null destination makes this a broadcast. A floating `body` is consumed, and a null one
  // sends a signal without arguments.
  g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), interface.c_str(), signal.c_str(),
                                body, nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

GVariant* BusService::call(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& method,
                           GVariant* parameters, std::string* error) {
  GError* failure = nullptr;
  // The null reply type accepts any signature, so the caller must check what it unpacks. This
  // blocks the calling thread; a handler that calls its own service would hold up the very thread
  // that has to answer, until the timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
  if (reply == nullptr) {
    const std::string text = take_message(failure);
    if (error != nullptr) *error = text;
  }
  return reply;
}

void BusService::on_call(GDBusConnection*, const char*, const char*, const char* interface,
                         const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer self) {
  // `self` is the pointer given at registration, so the service must stay at one address while its
  // objects are registered.
  static_cast<BusService*>(self)->handler_(BusCall{interface, method, params, invocation});
}

}  // namespace qm::testing
