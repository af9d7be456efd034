// Release-notes extraction over arbitrary Markdown and version texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/release_notes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the version asked for, the rest the notes.
  const std::size_t feed = input.find('\n');
  const std::string_view version = input.substr(0, feed);
  const std::string_view markdown = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
  const std::string notes = vornell::extract_release_notes(version, markdown);
  if (notes.size() > markdown.size()) std::abort();
  return 0;
}
