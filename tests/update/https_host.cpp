/*
 * Runs the Python HTTPS fixture as a child process and learns its port from the first line the
 * child writes to stdout. The constructor forks and execs the interpreter with the served folder,
 * TLS folder and log path, then blocks until it reads "PORT <n>" from a pipe. url, put and
 * requests then work on that port, the served folder and the log file the child writes. The
 * destructor kills and reaps the child.
 */
#include "https_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "test_files.h"

namespace vornell::testing {

namespace fs = std::filesystem;

namespace {

// One line from fd, waiting at most timeout_ms for each byte.
std::string read_line(int fd, int timeout_ms) {
  // Reads one byte at a time, so nothing after the newline is consumed. The timeout restarts for
  // each byte, so the whole wait can exceed timeout_ms.
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (negative) both throw.
    const int ready = poll(&p, 1, timeout_ms);
    if (ready <= 0) throw std::runtime_error("https_host.py did not report its port in time");
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("https_host.py ended before reporting its port");
    // The newline itself is not part of the returned line.
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

HttpsHost::HttpsHost(const fs::path& work) : root_(work / "www"), log_(work / "requests.log") {
  fs::create_directories(root_);

  int out[2];
  // The parent's copies close on exec; in the child, dup2 makes a stdout that survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The strings are built before the fork, so the child only calls dup2, close, execl and _exit.
  const std::string python = VORNELL_TEST_PYTHON;
  const std::string script = VORNELL_HTTPS_HOST_SCRIPT;
  const std::string root = root_.string();
  const std::string tls = tls_dir().string();
  const std::string log = log_.string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(python.c_str(), python.c_str(), script.c_str(), "--root", root.c_str(), "--tls", tls.c_str(), "--log",
          log.c_str(), static_cast<char*>(nullptr));
    // This is reached only if execl failed; the parent then reads end of file and read_line
    // throws.
    _exit(127);
  }
  // With the parent's write end closed, the child's exit gives end of file instead of a wait until
  // the timeout.
  close(out[1]);
  std::string line;
  try {
    // Only catches a host that hangs: its interpreter may take many seconds
    // to start on a busy machine.
    line = read_line(out[0], 120'000);
  } catch (...) {
    // Kills and reaps the child before rethrowing, so a failed start leaves no process behind.
    close(out[0]);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw;
  }
  // The pipe stays open on the child's side; it writes nothing more.
  close(out[0]);
  // rfind with position 0 is a prefix test; for example, "PORT 8443" gives stoi("8443"), which is
  // 8443.
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("https_host.py said: " + line);
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  ca_pem_ = read_file(tls_dir() / "ca.pem");
}

HttpsHost::~HttpsHost() {
  if (pid_ > 0) {
    // pid_ stays -1 when fork failed, so no signal is sent then.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

fs::path HttpsHost::tls_dir() { return VORNELL_HTTPS_HOST_TLS_DIR; }

std::string HttpsHost::url(std::string_view path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path_and_query);
}

fs::path HttpsHost::put(std::string_view relative, std::string_view bytes) const {
  const fs::path path = root_ / fs::path(std::string(relative));
  fs::create_directories(path.parent_path());
  // The temporary stream truncates the file and closes at the end of the statement, so the bytes
  // are complete before the path is returned.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<std::string> HttpsHost::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  // A missing log makes the stream fail, and the result is empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vornell::testing
