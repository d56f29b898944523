// The program's entry: logging first, then the application context on a
// thread with a large stack, then the GTK application with the shell, which
// owns the main thread until the event loop ends.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "desktop/app_config.h"
#include "desktop/embedded_files.h"
#include "desktop/startup_log.h"
#include "shell.h"

namespace {

using qm::desktop::Shell;

struct ContextBuild {
  bool ok = false;
  std::string failure;
};

// The interface's files must all decode before a window is made from them.
void* build_context(void* data) {
  auto* result = static_cast<ContextBuild*>(data);
  try {
    if (qm::desktop::find_embedded_file("/index.html") == nullptr)
      throw std::runtime_error("the interface's page is not in this executable");
    for (const auto& f : qm::desktop::embedded_files()) {
      if (!qm::desktop::read_embedded_file(f)) throw std::runtime_error("an interface file does not decode");
    }
    result->ok = true;
  } catch (const std::exception& e) {
    result->failure = e.what();
  }
  return nullptr;
}

int build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextBuild result;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_setname_np(thread, "qm-app-context");
  pthread_join(thread, nullptr);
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
};

}  // namespace

int main(int argc, char** argv) {
  qm::desktop::init_logging();
  if (int failed = build_context_on_big_stack(); failed != 0) return failed;

  Run run;
  run.options = qm::desktop::parse_options(argc, argv);
  GtkApplication* app =
      gtk_application_new(qm::desktop::config::kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);

  g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* a, gpointer d) {
                     auto* r = static_cast<Run*>(d);
                     r->shell = std::make_unique<Shell>(r->options);
                     if (r->options.test_harness) {
                       // Until the scheduler keeps the app resident, the tests say whether it is.
                       const char* resident = std::getenv("QUENMOOR_TEST_RESIDENT");
                       const bool on = resident != nullptr && std::strcmp(resident, "1") == 0;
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

  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  const bool restart = run.shell && run.shell->restart_requested();
  // Work still running (a store open waiting on a keyring prompt, say) must
  // not keep the process from ending: past the deadline it is abandoned.
  if (run.shell && !run.shell->runtime().wait_idle(std::chrono::seconds(5))) {
    std::fflush(nullptr);
    if (restart) {
      execv("/proc/self/exe", argv);
      std::perror("could not restart Quenmoor");
    }
    std::_Exit(status);
  }
  run.shell.reset();
  g_object_unref(app);
  if (restart) {
    execv("/proc/self/exe", argv);
    std::perror("could not restart Quenmoor");
    return 1;
  }
  return status;
}
