// Build constants and timings of the main program, as one value.
//
// The program uses built_in(); tests make their own (another port, key or
// update host, shorter waits) so that they can run in parallel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vornell {

struct AppConfig {
  // The running version, a canonical version text.
  std::string version;
  // Loopback port of the stack's dashboard; the window moves to its URL.
  std::uint16_t dashboard_port = 0;
  // Update host base URL, ending in a slash.
  std::string update_base_url;
  // Ed25519 update-signing public key, 64 hexadecimal digits.
  std::string update_public_key_hex;
  // Domain tags opening the signed release and stage messages, each with its line feed.
  std::string release_tag;
  std::string stage_tag;
  // PEM roots trusted for the update host; empty means the bundle embedded at build time.
  std::string ca_bundle_pem;

  // Dashboard port wait: attempts, each a connect bounded by connect_timeout then a pause.
  int port_wait_attempts = 80;
  std::chrono::milliseconds port_connect_timeout{150};
  std::chrono::milliseconds port_wait_pause{180};
  // How long a connection that the port took may wait for the server to
  // accept it, so that the process serving it can be told.
  std::chrono::milliseconds port_accept_timeout{1000};
  // Stack of the thread that collects "stack.py start"'s standard error, in
  // bytes; 0 takes the system's default.
  std::size_t output_collector_stack_bytes = 0;
  // How long "stack.py stop" may run before it is killed.
  std::chrono::milliseconds stop_timeout{4000};
  // Delay of the automatic update check and of pruning after a start.
  std::chrono::milliseconds auto_check_delay{4000};
  std::chrono::milliseconds prune_delay{5000};
  // HTTPS time-outs of the manifest check and of artifact downloads: the wait
  // for a connection, and the longest wait without a byte once connected.
  std::chrono::milliseconds check_connect_timeout{6000};
  std::chrono::milliseconds check_read_timeout{10000};
  std::chrono::milliseconds download_connect_timeout{10000};
  std::chrono::milliseconds download_read_timeout{60000};
  // The whole manifest check's bound, so that a host dripping bytes inside
  // the read time-out cannot hold the one update slot for good.
  std::chrono::milliseconds check_total_timeout{60000};
  // A download fails once fewer than this many bytes arrived during the last
  // window, for the same reason (a download holds versions_lock as well).
  std::uint64_t download_min_bytes = 1024;
  std::chrono::milliseconds download_min_bytes_window{30000};

  // The values built into this program.
  static AppConfig built_in();
};

}  // namespace vornell
