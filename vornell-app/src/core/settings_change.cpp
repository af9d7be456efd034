#include "core/settings_change.h"

#include <cstdint>
#include <memory>

#include "core/settings_store.h"
#include "platform/thread.h"

namespace vornell {

bool change_settings(Supervisor& sup, const std::function<void(LauncherSettings&)>& change,
                     SettingsSaveThread save_on) {
  LauncherSettings copy;
  std::uint64_t ticket = 0;
  {
    auto settings = sup.settings.lock();
    if (settings.poisoned()) return false;
    change(*settings);
    copy = *settings;
    // Under the lock, so that ticket order is the order of the changes.
    ticket = sup.settings_saves->take_ticket();
  }
  if (save_on == SettingsSaveThread::worker) {
    // The worker keeps what it needs; the Supervisor may go before it ends.
    Status started = platform::start_detached_thread(
        {.name = "vornell-save"},
        [order = sup.settings_saves, paths = sup.paths, copy, ticket] { order->save(paths, copy, ticket); });
    if (started) return true;
  }
  sup.settings_saves->save(sup.paths, copy, ticket);
  return true;
}

}  // namespace vornell
