#include "shell/run_launcher.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/launcher_paths.h"
#include "core/launcher_status.h"
#include "core/python_command.h"
#include "core/release_notes.h"
#include "core/settings_store.h"
#include "core/supervisor.h"
#include "core/ui_token.h"
#include "framework/app.h"
#include "platform/thread.h"
#include "shell/embedded_ui.h"
#include "shell/shell_events.h"
#include "shell/shell_setup.h"
#include "support/file_read.h"

namespace vornell {
namespace {

constexpr int kFatalStatus = 101;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The message, ": " and the rendered chain; the exact text is read by people
// and tests alike.
int fatal(const char* message, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", message, error.render().c_str());
  std::fflush(stderr);
  return kFatalStatus;
}

// Per user (the framework adds the user) and per data folder.
std::string instance_key(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) full = std::filesystem::absolute(data_dir, ec);
  return "vornell\n" + (ec ? data_dir : full).string();
}

// Names the data folder's jobs, so that a later run for the same folder finds
// those that a dead run left: a 64-bit FNV-1a of the instance key, in hex.
std::string job_owner(const std::string& key) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

int run_launcher(const AppConfig& config) {
  auto paths = resolve_launcher_paths();
  if (!paths) return fatal("failed to resolve Vornell paths", paths.error());

  const std::filesystem::path settings_file = paths->data_dir / "settings.json";
  const bool settings_existed = is_file(settings_file);
  LauncherSettings settings = load_settings(settings_file);
  const JustUpdatedDecision decision = decide_just_updated(settings, settings_existed, config.version);

  auto token = new_ui_token();
  if (!token) return fatal("error running Vornell launcher", token.error());

  LauncherStatus status = initial_launcher_status();
  platform::JobOptions job_options;
  job_options.owner = job_owner(instance_key(paths->data_dir));
  std::optional<platform::JobHandle> job = platform::new_kill_on_close_job(job_options);
  // Which job holds the stack tells whoever asks what a crash leaves behind.
  std::fprintf(stderr, "Vornell job: %s\n", job ? job->description().c_str() : "none");

  auto record = std::make_unique<Supervisor>(config, *paths, settings, std::move(status), std::move(*token),
                                             decision.just_updated, std::move(job));
  if (decision.save_due) save_settings(record->paths, settings);

  SupervisorPtr sup(std::move(record));
  SupervisorPtr for_setup = sup;
  SupervisorPtr for_window_events = sup;
  SupervisorPtr for_quit_requests = sup;
  SupervisorPtr for_instance = sup;

  framework::AppBuilder builder;
  builder.single_instance(instance_key(sup->paths.data_dir), on_second_instance)
      // Starts killed before their stack ran leave empty cgroups, and every
      // one that never reaches its boot thread adds one: they go first thing.
      .on_instance_held([for_instance] { remove_empty_stale_job_cgroups(*for_instance); })
      .manage(sup)
      .setup([for_setup](framework::App& app) { return setup_app(app, for_setup); })
      .on_window_event([for_window_events](framework::Window& window, framework::WindowEvent& event) {
        on_main_window_event(*for_window_events, window, event);
      })
      .invoke_handler(invoke_handler)
      .on_quit_request([for_quit_requests](framework::App& app) { on_quit_request(*for_quit_requests, app); });
  sup.reset();

  framework::ContextOptions options;
  options.app_name = "Vornell";
  options.assets = embedded_ui_assets();
  options.default_icon_asset = "icon.png";
  options.invoke_origins = {"http://127.0.0.1:" + std::to_string(config.dashboard_port)};
  // The dashboard's local storage and cookies last from start to start.
  options.website_data_dir = paths->data_dir / "webview";

  std::optional<Result<framework::Context>> context;
  auto thread = platform::start_thread({.name = {}, .stack_size = kContextStackBytes},
                                       [&] { context = framework::build_context(options); });
  if (!thread) return fatal("unable to create thread with 8MiB stack", thread.error());
  if (Status joined = thread->join(); !joined) return fatal("failed to build the application context", joined.error());
  if (!context) return fatal("failed to build the application context", Error("no context was built"));
  if (!*context) return fatal("failed to build the application context", context->error());

  auto run = builder.run(std::move(**context));
  if (!run) return fatal("error running Vornell launcher", run.error());
  return *run;
}

}  // namespace vornell
