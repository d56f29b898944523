// Keep-awake against a login1 of the test's own on a private bus: the idle
// inhibitor is asked for with the exact arguments, held while the run goes,
// and its descriptor is closed however the run ends; a bus without login1
// leaves the run going.
#include "desktop/scheduler/scheduler_awake.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "desktop/scheduler/scheduler_loop.h"
#include "scheduler_fixture.h"
#include "testing/bus/bus_service.h"
#include "testing/engine/doubles.h"

namespace qm::desktop {
namespace {

using namespace testing;
using qm::testing::BusCall;
using qm::testing::BusService;
using qm::testing::PrivateBus;
using store::RunStatus;

constexpr const char* kLogin1Xml = R"XML(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
  </interface>
</node>)XML";

// login1's manager with Inhibit alone. Each lock is the write end of a pipe
// handed to the caller; the fake keeps the read end, which reads end of file
// once every copy of the write end is closed, i.e. when the lock is given
// back.
class FakeLogin1 {
 public:
  explicit FakeLogin1(const std::string& address)
      : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1", kLogin1Xml,
                 [this](const BusCall& call) { inhibit(call); }) {}
  ~FakeLogin1() {
    for (int fd : read_ends_) ::close(fd);
  }

  struct Request {
    std::string what, who, why, mode;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return read_ends_.size();
  }
  // Whether lock `i` was given back: waits up to `deadline` for it.
  bool released(size_t i, std::chrono::milliseconds deadline) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = read_ends_.at(i);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
  }

 private:
  void inhibit(const BusCall& call) {
    const char *what, *who, *why, *mode;
    g_variant_get(call.parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(call.invocation,
                                                 "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);  // a copy travels
    ::close(ends[1]);
    {
      std::lock_guard lock(mu_);
      requests_.push_back({what, who, why, mode});
      read_ends_.push_back(ends[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(call.invocation,
                                                            g_variant_new("(h)", index), fds);
    g_object_unref(fds);
  }

  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> read_ends_;
  BusService service_;  // last: it stops serving before the rest goes
};

constexpr const char* kSessionManagerXml = R"XML(
<node>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>)XML";

// GNOME's session manager with Inhibit and Uninhibit: each inhibitor gets a
// cookie of its own, and the fake notes which were handed back.
class FakeSessionManager {
 public:
  explicit FakeSessionManager(const std::string& address)
      : service_(address, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                 kSessionManagerXml, [this](const BusCall& call) { handle(call); }) {}

  struct Request {
    std::string app_id;
    uint32_t toplevel_xid;
    std::string reason;
    uint32_t flags;
    uint32_t cookie;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<uint32_t> released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  void handle(const BusCall& call) {
    std::lock_guard lock(mu_);
    if (call.method == "Inhibit") {
      const char *app, *reason;
      guint32 xid, flags;
      g_variant_get(call.parameters, "(&su&su)", &app, &xid, &reason, &flags);
      const uint32_t cookie = 1000 + static_cast<uint32_t>(requests_.size());
      requests_.push_back({app, xid, reason, flags, cookie});
      g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(u)", cookie));
      return;
    }
    guint32 cookie = 0;
    g_variant_get(call.parameters, "(u)", &cookie);
    released_.push_back(cookie);
    g_dbus_method_invocation_return_value(call.invocation, nullptr);
  }

  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<uint32_t> released_;
  BusService service_;  // last: it stops serving before the rest goes
};

template <class P>
bool soon(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class SchedulerAwakeTest : public SchedulerFixture {
 protected:
  PrivateBus bus_;
};

TEST_F(SchedulerAwakeTest, TheIdleLockIsHeldUntilTheGuardGoes) {
  FakeLogin1 login1(bus_.address());
  {
    AwakeGuard guard = keep_awake(runtime_, bus_.address());
    ASSERT_TRUE(soon([&] { return login1.count() == 1; }));
    const auto r = login1.requests().at(0);
    EXPECT_EQ(r.what, "idle");
    EXPECT_EQ(r.who, "Quenmoor");
    EXPECT_EQ(r.why, "A scheduled task is running");
    EXPECT_EQ(r.mode, "block");
    EXPECT_FALSE(login1.released(0, 200ms)) << "given back while the guard is held";
  }
  EXPECT_TRUE(login1.released(0, 10000ms));
  // A moved guard holds the same lock; reset gives it back at once.
  AwakeGuard first = keep_awake(runtime_, bus_.address());
  ASSERT_TRUE(soon([&] { return login1.count() == 2; }));
  AwakeGuard second = std::move(first);
  first.reset();
  EXPECT_FALSE(login1.released(1, 200ms));
  second.reset();
  EXPECT_TRUE(login1.released(1, 10000ms));
}

// Where GNOME's session manager runs, its inhibitor for suspend and idle is
// held as long as the guard, beside login1's lock or without it.
TEST_F(SchedulerAwakeTest, TheSessionManagersInhibitorIsHeldUntilTheGuardGoes) {
  FakeSessionManager gnome(bus_.address());
  for (const bool with_login1 : {true, false}) {
    SCOPED_TRACE(with_login1 ? "with login1" : "without login1");
    std::optional<FakeLogin1> login1;
    if (with_login1) login1.emplace(bus_.address());
    const size_t before = gnome.requests().size();
    {
      AwakeGuard guard = keep_awake(runtime_, bus_.address());
      ASSERT_TRUE(soon([&] { return gnome.requests().size() == before + 1; }));
      const auto r = gnome.requests().back();
      EXPECT_EQ(r.app_id, "Quenmoor");
      EXPECT_EQ(r.toplevel_xid, 0u);
      EXPECT_EQ(r.reason, "A scheduled task is running");
      EXPECT_EQ(r.flags, 4u | 8u);
      if (login1) {
        ASSERT_TRUE(soon([&] { return login1->count() == 1; }));
      }
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(gnome.released().size(), before) << "handed back while the guard is held";
    }
    const uint32_t cookie = gnome.requests().back().cookie;
    EXPECT_TRUE(soon([&] {
      const auto back = gnome.released();
      return std::find(back.begin(), back.end(), cookie) != back.end();
    }));
    if (login1) {
      EXPECT_TRUE(login1->released(0, 10000ms));
    }
  }
  EXPECT_TRUE(runtime_.wait_idle(10s));
}

TEST_F(SchedulerAwakeTest, WithoutLogin1TheGuardIsHarmless) {
  AwakeGuard guard = keep_awake(runtime_, bus_.address());
  guard.reset();
  AwakeGuard unreachable = keep_awake(runtime_, std::string("unix:path=/nonexistent/qm-bus"));
  unreachable.reset();
  EXPECT_TRUE(runtime_.wait_idle(10s));
}

// A bus that takes the connection and never answers the handshake: the
// guard's going ends the wait, as does the open's own time limit.
TEST_F(SchedulerAwakeTest, ASilentBusHoldsNothingUp) {
  const std::string path = "/tmp/qm-silent-bus-" + Uuid::random().text();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  AwakeGuard released = keep_awake(runtime_, "unix:path=" + path);
  std::this_thread::sleep_for(200ms);  // the open is under way
  released.reset();
  EXPECT_TRUE(runtime_.wait_idle(4s));
  AwakeGuard kept = keep_awake(runtime_, "unix:path=" + path);
  EXPECT_TRUE(runtime_.wait_idle(20s));  // given up by its own limit
  ::close(listener);
  ::unlink(path.c_str());
}

// However a run ends, the lock it took is given back once it has ended.
TEST_F(SchedulerAwakeTest, EveryRunEndGivesTheLockBack) {
  FakeLogin1 login1(bus_.address());
  struct Case {
    const char* name;
    std::function<RunEnd(const RunBody&)> body;
    bool stop_it;
    std::string reason;
  };
  std::atomic<bool> going{false};
  const Case cases[] = {
      {"done", [](const RunBody&) -> RunEnd { return core::TurnEndReason::complete; }, false, ""},
      {"failed",
       [](const RunBody&) -> RunEnd { return std::string("The model could not be reached"); },
       false, "The model could not be reached"},
      {"panicked", [](const RunBody&) -> RunEnd { throw std::runtime_error("boom"); }, false,
       "Quenmoor hit an internal error."},
      {"stopped",
       [&going](const RunBody& b) -> RunEnd {
         going = true;
         while (!b.token.cancelled()) std::this_thread::sleep_for(1ms);
         return core::TurnEndReason::cancelled;
       },
       true, "Stopped"},
  };
  auto s = services();
  size_t index = 0;
  // The worker asks for the lock on a thread of its own and not at all once
  // the run is over, so a body that ends at once may beat it: each body
  // first waits until the lock is held.
  const auto lock_taken = [&] { return login1.count() == index + 1; };
  s.body = [&](const RunBody& b) {
    EXPECT_TRUE(eventually(lock_taken)) << cases[index].name;
    return cases[index].body(b);
  };
  s.keep_awake = [this] { return keep_awake(runtime_, bus_.address()); };
  auto sched = make(std::move(s));
  sched->start_worker();
  for (; index < std::size(cases); ++index) {
    const auto& c = cases[index];
    going = false;
    auto t = saved(task(std::string("Task ") + c.name, std::nullopt, clock_->now()));
    auto r = queued_run(t);
    sched->enqueue_run(r.run_id);
    ASSERT_TRUE(eventually(lock_taken)) << c.name;
    if (c.stop_it) {
      ASSERT_TRUE(soon([&] { return going.load(); })) << c.name;
      ASSERT_TRUE(sched->cancel_going_run(r.run_id)) << c.name;
    }
    ASSERT_TRUE(eventually([&] {
      auto run = stored_run(r.run_id);
      return run.status != RunStatus::queued && run.status != RunStatus::running &&
             !sched->going_task_name();
    })) << c.name;
    EXPECT_EQ(stored_run(r.run_id).reason.value_or(""), c.reason) << c.name;
    EXPECT_TRUE(login1.released(index, 10000ms)) << c.name;
  }
}

}  // namespace
}  // namespace qm::desktop
