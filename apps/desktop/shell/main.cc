// The program's entry: GTK without GL and logging first, then the
// application context on a thread with a large stack, then the GTK
// application with the shell, which owns the main thread until the event
// loop ends.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/thread.h"
#include "demonstration.h"
#include "desktop/app/app_config.h"
#include "desktop/bridge/embedded_files.h"
#include "desktop/state/startup_log.h"
#include "heap_trim.h"
#include "shell.h"
#include "updates/install.h"
#include "window_gl.h"

namespace {

using qm::desktop::Shell;

struct ContextBuild {
  bool ok = false;
  std::string failure;
};

// The interface's files must all decode before a window is made from them.
void build_context(ContextBuild& result) {
  try {
    if (qm::desktop::find_embedded_file("/index.html") == nullptr)
      throw std::runtime_error("the interface's page is not in this executable");
    for (const auto& f : qm::desktop::embedded_files()) {
      if (!qm::desktop::read_embedded_file(f))
        throw std::runtime_error("an interface file does not decode");
    }
    result.ok = true;
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
}

int build_context_on_big_stack() {
  ContextBuild result;
  auto ran = qm::run_on_new_thread("qm-app-context", 8 * 1024 * 1024,
                                   [&result] { build_context(result); });
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
    return 101;
  }
  if (!result.ok) {
    std::fprintf(stderr, "the generated application context panicked during its creation: %s\n",
                 result.failure.c_str());
    return 101;
  }
  return 0;
}

struct Run {
  std::unique_ptr<Shell> shell;
  qm::desktop::ShellOptions options;
  std::optional<qm::desktop::Demonstration> demonstration;
  // Where a restart goes: the installed form's current program, when this
  // copy runs from it, and its program folder.
  std::optional<std::filesystem::path> restart_into;
  std::filesystem::path program_folder;
};

// Starts this program again with the same arguments; returns only when that
// fails. A demonstration hands its environment back first: the new process
// makes a demonstration of its own.
void restart_process(Run& run, char** argv) {
  std::fflush(nullptr);
  if (run.demonstration) {
    run.demonstration->restore_environment();
    run.demonstration->remove_folder();
  }
  // An update has turned `current`; this executable is still the old one.
  if (run.restart_into) {
    execv(run.restart_into->c_str(), argv);
    std::perror("could not start the updated Quenmoor");
    // The version that runs now is the one that can start.
    if (!qm::updates::switch_back(run.program_folder))
      std::fprintf(stderr, "could not switch Quenmoor back to the previous version\n");
  }
  execv("/proc/self/exe", argv);
  std::perror("could not restart Quenmoor");
}

}  // namespace

int main(int argc, char** argv) {
  // An installer's probe of this program: no window, no store, no thread.
  if (argc == 2 && std::strcmp(argv[1], qm::updates::kVersionCheckSwitch) == 0) {
    std::printf("%.*s\n", static_cast<int>(qm::desktop::config::kVersion.size()),
                qm::desktop::config::kVersion.data());
    return 0;
  }
  qm::desktop::set_heap_policy();
  Run run;
  run.options = qm::desktop::parse_options(argc, argv);
  // Before any thread or library reads the environment.
  if (run.options.demonstration) {
    auto demonstration = qm::desktop::Demonstration::begin();
    if (!demonstration.ok()) {
      std::fprintf(stderr, "%s\n", demonstration.error().c_str());
      return 2;
    }
    run.demonstration.emplace(std::move(demonstration).value());
  }
  // Still before any thread: it sets variables for GTK and EGL to read, and
  // gives them back. Without a display the application's own start says so.
  qm::desktop::init_gtk_without_gl();
  qm::desktop::init_logging();
  if (int failed = build_context_on_big_stack(); failed != 0) {
    if (run.demonstration) run.demonstration->remove_folder();
    return failed;
  }

  GtkApplication* app =
      gtk_application_new(run.demonstration ? qm::desktop::kDemonstrationApplicationId
                                            : qm::desktop::config::kApplicationId,
                          G_APPLICATION_HANDLES_COMMAND_LINE);
  // An application that cannot be made ends the start with one line that
  // says so, never silently.
  if (app == nullptr) {
    std::fprintf(stderr, "desktop runtime failed: the application could not be made\n");
    if (run.demonstration) run.demonstration->remove_folder();
    return 101;
  }
  // Ended by the session (a logout's SIGTERM), from a terminal or by a
  // plain kill, the application quits the ordinary way: a running turn is
  // recorded as stopped, the layout saved, the browser given its time to
  // close and the store's log emptied into its file, each step with its own
  // deadline. A demonstration also removes what it made. A second signal
  // while quitting ends the process at once.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        sig,
        +[](gpointer a) -> gboolean {
          static bool quitting = false;
          if (quitting) {
            std::fflush(nullptr);
            std::_Exit(1);
          }
          quitting = true;
          g_application_quit(G_APPLICATION(a));
          return G_SOURCE_CONTINUE;
        },
        app);
  }

  g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* a, gpointer d) {
                     auto* r = static_cast<Run*>(d);
                     r->shell = std::make_unique<Shell>(r->options);
                     if (r->demonstration) r->shell->set_demonstration(r->demonstration->router());
                     // A test that is not about saved tasks may say whether a close
                     // hides the window; unset, the scheduler and the tray host decide.
                     const char* resident = std::getenv("QUENMOOR_TEST_RESIDENT");
                     if (r->options.test_harness && resident != nullptr) {
                       const bool on = std::strcmp(resident, "1") == 0;
                       r->shell->set_resident_source([on] { return on; });
                     }
                     r->shell->create_window(GTK_APPLICATION(a));
                   }),
                   &run);
  g_signal_connect(app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer d) -> int {
                     auto* r = static_cast<Run*>(d);
                     // A second launch shows the running window; its arguments are not used.
                     if (g_application_command_line_get_is_remote(line)) {
                       r->shell->show_main_window();
                     } else {
                       r->shell->setup();
                     }
                     return 0;
                   }),
                   &run);
  g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer d) {
                     auto* r = static_cast<Run*>(d);
                     if (r->shell) r->shell->prepare_exit();
                   }),
                   &run);

  // Registered here, after its handlers are in place (registering starts
  // the primary instance), so that a session bus that refuses it is said.
  GError* refused = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &refused)) {
    std::fprintf(stderr, "desktop runtime failed: %s\n", refused->message);
    g_error_free(refused);
    g_object_unref(app);
    if (run.demonstration) run.demonstration->remove_folder();
    return 101;
  }
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  const bool restart = run.shell && run.shell->restart_requested();
  if (restart) {
    run.restart_into = run.shell->restart_program();
    run.program_folder = run.shell->program_folder();
  }
  // Work still running (a store open waiting on a keyring prompt, say) must
  // not keep the process from ending: past the deadline it is abandoned.
  const bool idle = !run.shell || run.shell->runtime().wait_idle(std::chrono::seconds(5));
  // Then the store's log goes into the database file and its connections
  // close, so that the file alone (a backup's copy, say) holds every chat;
  // a read or write still going on is waited for a little only.
  if (run.shell && run.shell->store_cell())
    (void)run.shell->store_cell()->close(idle ? std::chrono::seconds(5) : std::chrono::seconds(1));
  if (!idle) {
    if (restart) restart_process(run, argv);
    if (run.demonstration) run.demonstration->remove_folder();
    std::fflush(nullptr);
    std::_Exit(restart ? 1 : status);
  }
  run.shell.reset();
  g_object_unref(app);
  if (restart) {
    restart_process(run, argv);
    return 1;
  }
  // The demonstration's folder goes with it (its destructor removes it too,
  // but nothing of this run may write there any more).
  if (run.demonstration) run.demonstration->remove_folder();
  return status;
}
