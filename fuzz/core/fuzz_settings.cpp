// settings.json reader and writer: any input is refused or read; whatever is
// read is written and reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = vornell::parse_settings(text);
  if (!settings) return 0;
  const auto written = vornell::render_settings(*settings);
  if (!written) std::abort();  // everything the reader accepts is writable
  const auto again = vornell::parse_settings(*written);
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}
