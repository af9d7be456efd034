// A local HTTPS update host for tests: fixtures/https_host.py in a child process.
//
// It serves with the CA and server certificate the build made once (the
// update_test_certificates target), listens on a free loopback port and
// serves the files below root(). See the script for the query parameters
// that make it answer 404, redirect, stall, lie about the length or drop the
// connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornell::testing {

class HttpsHost {
 public:
  // Starts the host with <work>/www as its root and <work>/requests.log as
  // its request log. Throws when it does not come up.
  explicit HttpsHost(const std::filesystem::path& work);
  HttpsHost(const HttpsHost&) = delete;
  HttpsHost& operator=(const HttpsHost&) = delete;
  // Kills the host and waits for it.
  ~HttpsHost();

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/" followed by path_and_query.
  std::string url(std::string_view path_and_query = "") const;
  // The folder of the CA (ca.pem) and the server's certificate and key
  // (server.pem, server.key); shared by every host of the build: read only.
  static std::filesystem::path tls_dir();
  // The PEM of the host's CA, to pass as the trusted roots.
  const std::string& ca_pem() const { return ca_pem_; }
  // Files served: <root>/a/b answers /a/b.
  const std::filesystem::path& root() const { return root_; }
  // Writes a file below root() and returns its path.
  std::filesystem::path put(std::string_view relative, std::string_view bytes) const;
  // "<path and query> <User-Agent>" per request, in arrival order.
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::string ca_pem_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vornell::testing
