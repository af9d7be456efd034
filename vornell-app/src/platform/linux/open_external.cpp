// Linux: the freedesktop opener, xdg-open.
#include "platform/open_external.h"

#include <system_error>
#include <thread>

#include "platform/process.h"

namespace vornell::platform {

Status open_external(const std::string& target, const OpenExternalOptions& options) {
  LaunchOptions launch_options;
  launch_options.program = options.opener.value_or("xdg-open");
  // xdg-open knows no "--": a target that starts with '-' would be read as an
  // option, so it is given as a relative path instead.
  launch_options.args = {!target.empty() && target.front() == '-' ? "./" + target : target};
  // Its own session: the browser it starts must not die with us or our job.
  launch_options.detached = true;
  auto child = launch(launch_options);
  if (!child) return std::move(child).error();
  // The opener is our child until it ends; a thread of its own reaps it so
  // that nobody waits and no zombie stays behind.
  try {
    std::thread([c = std::move(*child)]() mutable { static_cast<void>(c.wait()); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended opener stays a zombie until we exit; harmless.
  }
  return {};
}

}  // namespace vornell::platform
