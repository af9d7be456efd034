/*
 * Lets libzip read an archive through a platform::FileReadAt. The on_command callback answers
 * libzip's commands from a heap SourceState, which holds the archive reference, a size read once
 * at creation, a position and a zip_error. Every read goes to read_at at that tracked position, so
 * the handle's own file offset is never moved. Once creation succeeds, libzip owns the state and
 * frees it with ZIP_SOURCE_FREE; if creation fails, new_zip_source frees it itself.
 */
#include "update/zip_archive_source.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>

namespace vornell {

namespace {

struct SourceState {
  const platform::FileReadAt& archive;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  zip_error_t error{};
};

zip_int64_t fail(SourceState& state, int zip_code, int system_code) {
  zip_error_set(&state.error, zip_code, system_code);
  return -1;
}

zip_int64_t on_command(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& state = *static_cast<SourceState*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // Opening restarts at offset 0, so a source opened again reads from the start.
      state.position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // The request is clamped to the largest zip_int64_t so that the byte count returned fits the
      // signed result.
      const auto want = static_cast<std::size_t>(
          std::min<zip_uint64_t>(length, std::numeric_limits<zip_int64_t>::max()));
      auto got = state.archive.read_at(state.position, std::span<char>(static_cast<char*>(data), want));
      // Any read failure reaches libzip as ZIP_ER_READ with EIO; the platform error's own text is
      // not passed on.
      if (!got) return fail(state, ZIP_ER_READ, EIO);
      state.position += *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = state.size;
      st->valid |= ZIP_STAT_SIZE;
      // Returning the struct size tells libzip the stat was filled; only the size is marked valid.
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK: {
      // The helper decodes libzip's seek arguments and sets the error for a target before 0; -1
      // passes that failure on.
      const zip_int64_t to = zip_source_seek_compute_offset(state.position, state.size, data, length, &state.error);
      if (to < 0) return -1;
      state.position = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(state.position);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&state.error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&state.error);
      // FREE is the last command libzip sends, so the state is deleted here.
      delete &state;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list ends with -1, and since no write commands are listed, libzip treats the source as
      // read-only.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      return fail(state, ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

Result<zip_source_t*> new_zip_source(const platform::FileReadAt& archive) {
  auto size = archive.size();
  if (!size) return std::move(size).error();
  auto* state = new SourceState{archive, *size};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&on_command, state, &error);
  // Without a source, libzip never took the state, so it is finished and deleted here.
  if (!source) {
    Error e(zip_error_strerror(&error));
    zip_error_fini(&error);
    zip_error_fini(&state->error);
    delete state;
    return e;
  }
  zip_error_fini(&error);
  return source;
}

}  // namespace vornell
