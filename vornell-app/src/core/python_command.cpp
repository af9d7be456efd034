/*
 * Builds the launch options of Python children from the Supervisor's paths, a copy of its
 * settings, its UI token and the bridge port. The job helpers each lock sup.job and do nothing
 * when there is no job. collect_pipe drains a pipe while keeping its memory bounded.
 */
#include "core/python_command.h"

#include <array>

#include "core/utf8_stream_check.h"
#include "support/unicode_text.h"

namespace vornell {

platform::LaunchOptions python_command(Supervisor& sup, std::string_view script,
                                       std::vector<std::string> args) {
  // Settings are copied so the lock is not held while the command is built; with a poisoned lock
  // the defaults stay.
  LauncherSettings settings;
  {
    auto guard = sup.settings.lock();
    if (!guard.poisoned()) settings = *guard;
  }

  platform::LaunchOptions cmd;
  cmd.program = sup.paths.python_exe;
  // The script comes after the interpreter flags and the extra args after the script, so those
  // args reach the script rather than Python.
  cmd.args = {"-X", "utf8", "-u", (sup.paths.app_dir / std::string(script)).string()};
  for (auto& arg : args) cmd.args.push_back(std::move(arg));
  cmd.current_dir = sup.paths.app_dir;
  cmd.env = {
      {"VORNELL_APP_DIR", sup.paths.app_dir.string()},
      {"VORNELL_DATA_DIR", sup.paths.data_dir.string()},
      {"VORNELL_CONSUMER", "1"},
      {"VORNELL_PERSIST_LOGS", settings.persist_logs ? "1" : "0"},
      {"VORNELL_UI_TOKEN", sup.ui_token},
  };
  cmd.stdin_mode = platform::Stdio::null;
  // Only the dashboard talks to the updater; the name match is exact.
  if (script == "nav_web.py") {
    const std::uint16_t port = sup.bridge_port.load();
    // A port of 0 means no bridge, and then the variable is left out.
    if (port != 0) cmd.env.emplace_back("VORNELL_UPDATER_PORT", std::to_string(port));
  }
  // A folder that is blank after trimming is left out; any other value is passed untrimmed.
  if (settings.wow_dir && !trim_white_space(*settings.wow_dir).empty()) {
    cmd.env.emplace_back("VORNELL_WOW_DIR", *settings.wow_dir);
  }
  cmd.own_process_group = true;
  return cmd;
}

Status check_in_job(Supervisor& sup, const platform::Child& child) {
  auto job = sup.job.lock();
  // An empty Status is success: with no job, there is nothing to be a member of.
  if (job.poisoned() || !job->has_value()) return {};
  return (*job)->check_member(child);
}

void end_stale_jobs(Supervisor& sup) {
  auto job = sup.job.lock();
  if (job.poisoned() || !job->has_value()) return;
  (void)(*job)->end_stale_jobs();
}

void remove_empty_stale_job_cgroups(Supervisor& sup) {
  auto job = sup.job.lock();
  if (job.poisoned() || !job->has_value()) return;
  (void)(*job)->remove_empty_stale_cgroups();
}

std::string collect_pipe(std::optional<platform::PipeReader> pipe) {
  if (!pipe) return {};
  std::string text;
  Utf8StreamCheck check;
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = pipe->read(buffer);
    if (!n || *n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    check.feed(chunk);
    text.append(chunk);
    // Keep the tail: the end of a flood (a traceback, say) tells the most.
    if (text.size() > 2 * kCollectedOutputLimit) text.erase(0, text.size() - kCollectedOutputLimit);
  }
  pipe.reset();
  // A stream that ends inside a character is not valid either.
  if (!check.valid()) return {};
  if (text.size() > kCollectedOutputLimit) {
    text.erase(0, text.size() - kCollectedOutputLimit);
    // The byte cut can leave part of a character at the front; that part is dropped.
    text.erase(0, utf8_cut_prefix(text));
  }
  return text;
}

}  // namespace vornell
