// vornell: starts the active installed copy of vornell-app with our own
// arguments and ends at once.
//
// Exit code 0 when the program was started, 1 for every failure. It writes
// nothing anywhere: a windowless start has nobody to read it.
#include <exception>
#include <string>
#include <vector>

#include "app_choice.h"
#include "platform/current_exe.h"
#include "platform/process.h"

namespace vornell::launcher {
namespace {

int launcher_main(int argc, char** argv) {
  auto exe = platform::current_executable_path();
  if (!exe || !exe->has_relative_path()) return 1;
  const std::filesystem::path root = exe->parent_path();

  auto program = choose_app_program(root);
  if (!program) return 1;

  platform::LaunchOptions options;
  options.program = *program;
  // Passed through byte for byte, whatever their encoding.
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  // Environment, standard streams and current folder are ours; we never wait.
  auto child = platform::launch(options);
  return child ? 0 : 1;
}

}  // namespace
}  // namespace vornell::launcher

int main(int argc, char** argv) {
  // An escaping exception would print through std::terminate; stay silent.
  try {
    return vornell::launcher::launcher_main(argc, argv);
  } catch (...) {
    return 1;
  }
}
