/*
 * Runs a framework application for a test. It builds the context, opens each window of the spec in
 * the setup hook, and starts a detached watcher thread that polls done() and then asks the loop to
 * exit. The result holds either a rendered error or the loop's exit code, together with whether
 * done() held before the time-out.
 */
#include "app_harness.h"

#include <atomic>
#include <thread>

#include "shell_test_support.h"

namespace vornell::testing {

AppRunResult run_app(AppRunSpec spec) {
  AppRunResult result;
  auto context = framework::build_context(spec.context);
  if (!context) {
    result.error = context.error().render();
    return result;
  }
  // Shared with the detached watcher, which may outlive this call; it is read after run() returns
  // to fill result.finished.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  framework::AppBuilder builder;
  if (spec.configure) spec.configure(builder);
  builder.invoke_handler(spec.invoke).setup([&spec, finished](framework::App& app) -> Status {
    for (const auto& options : spec.windows) {
      auto window = app.create_window(options);
      if (!window) return std::move(window).error();
      (void)(*window)->show();
    }
    std::thread([handle = app.handle(), done = spec.done, timeout = spec.timeout, finished] {
      finished->store(wait_until(done, timeout));
      // Exit code 99 marks a time-out, so a hung run still ends instead of blocking the test.
      handle->exit(finished->load() ? 0 : 99);
    }).detach();
    return {};
  });
  auto run = builder.run(std::move(*context));
  if (!run) {
    result.error = run.error().render();
    return result;
  }
  result.exit_code = *run;
  result.finished = finished->load();
  return result;
}

framework::WindowOptions test_window(std::string label, std::string url, double width, double height,
                                     std::string initialization_script) {
  framework::WindowOptions options;
  // The title is copied before the label is moved from; in the other order the title would be read
  // from a moved-from string.
  options.title = label;
  options.label = std::move(label);
  options.url = std::move(url);
  options.width = width;
  options.height = height;
  options.initialization_script = std::move(initialization_script);
  return options;
}

}  // namespace vornell::testing
