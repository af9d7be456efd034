#include "update/updater_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_client.h"
#include "local_user.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "core/launcher_status.h"
#include "platform/process.h"
#include "update/update_state.h"

namespace vornell {
namespace {

using testing::BridgeClient;
using testing::round_trip;
using testing::wait_until;

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

std::string reply(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

std::string with_token(const std::string& request_line, const std::string& token = kToken) {
  return request_line + "\r\nHost: 127.0.0.1\r\nX-Vornell-Token: " + token + "\r\n\r\n";
}

class UpdaterBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dismiss saves settings.json into the data folder.
    LauncherPaths paths;
    paths.data_dir = data_dir_.path();
    sup_ = std::make_shared<Supervisor>(AppConfig::built_in(), paths, LauncherSettings{},
                                        initial_launcher_status(), kToken, ReleaseInfo{"0.1.3", "notes"},
                                        std::nullopt);
    start_update_bridge(sup_);
    port_ = sup_->bridge_port.load();
    ASSERT_NE(port_, 0);
  }

  std::string state_body() { return *update_state_json(update_state_snapshot(*sup_)); }

  testing::ScratchDir data_dir_;
  SupervisorPtr sup_;
  std::uint16_t port_ = 0;
};

TEST_F(UpdaterBridgeTest, RepliesByteExactForEveryFixedRow) {
  struct Case {
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {with_token("GET /nowhere HTTP/1.1"), reply("404 Not Found", "{\"error\":\"not found\"}")},
      {with_token("GET /update?x=1 HTTP/1.1"), reply("404 Not Found", "{\"error\":\"not found\"}")},
      {with_token("POST /update HTTP/1.1"), reply("404 Not Found", "{\"error\":\"not found\"}")},
      {with_token("GET /update/check HTTP/1.1"), reply("404 Not Found", "{\"error\":\"not found\"}")},
      {with_token("get /update HTTP/1.1"), reply("404 Not Found", "{\"error\":\"not found\"}")},
      // The token is checked before routing.
      {"GET /nowhere HTTP/1.1\r\n\r\n", reply("403 Forbidden", "{\"error\":\"forbidden\"}")},
      {with_token("GET /update HTTP/1.1", "00112233445566778899AABBCCDDEEFF"),
       reply("403 Forbidden", "{\"error\":\"forbidden\"}")},
      {with_token("GET /update HTTP/1.1", "wrong"), reply("403 Forbidden", "{\"error\":\"forbidden\"}")},
      {"GET /update HTTP/1.1\r\nX-Vornell-Token : " + std::string(kToken) + "\r\n\r\n",
       reply("403 Forbidden", "{\"error\":\"forbidden\"}")},
      {"\r\n\r\n", reply("400 Bad Request", "{\"error\":\"bad request\"}")},
      {"GET /\xFF HTTP/1.1\r\n\r\n", reply("400 Bad Request", "{\"error\":\"bad encoding\"}")},
      {with_token("POST /update/changelog HTTP/1.1"), reply("200 OK", "{\"ok\":true}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(round_trip(port_, c.request), c.expected);
  }
}

TEST_F(UpdaterBridgeTest, StateRoutesReplyWithTheStateTakenAfterTheirAction) {
  const std::string before = state_body();
  EXPECT_EQ(round_trip(port_, with_token("GET /update HTTP/1.1")), reply("200 OK", before));
  EXPECT_EQ(round_trip(port_, with_token("GET /update")), reply("200 OK", before));
  EXPECT_EQ(round_trip(port_, "X-Vornell-Token: x\r\n\r\n"),  // a header line is no request line
            reply("403 Forbidden", "{\"error\":\"forbidden\"}"));

  // Nothing pending: install changes nothing and still answers with the state.
  EXPECT_EQ(round_trip(port_, with_token("POST /update/install HTTP/1.1")), reply("200 OK", before));

  // Dismiss drops the release notes before the state is taken.
  ASSERT_TRUE(sup_->just_updated.lock()->has_value());
  const std::string dismissed = round_trip(port_, with_token("POST /update/dismiss HTTP/1.1"));
  EXPECT_FALSE(sup_->just_updated.lock()->has_value());
  EXPECT_EQ(dismissed, reply("200 OK", state_body()));
  EXPECT_NE(state_body(), before);
}

TEST_F(UpdaterBridgeTest, AFailureTextWithBytesThatAreNotUtf8StillGivesTheState) {
  set_update_status(*sup_, UpdateStatusWord::error, "update zip contains unsafe path traversal entry: \xC0\xAF/../x");
  const std::string got = round_trip(port_, with_token("GET /update HTTP/1.1"));
  EXPECT_EQ(got, reply("200 OK", state_body()));
  EXPECT_NE(got.find("\"error\":\"update zip contains unsafe path traversal entry: \xEF\xBF\xBD\xEF\xBF\xBD/../x\""),
            std::string::npos)
      << got;
}

TEST_F(UpdaterBridgeTest, AHeadMayArriveInPiecesWithTheTokenTrimmed) {
  BridgeClient client(port_);
  client.send("GET /upd");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send("ate HTTP/1.1\r\nx-vornell-token: \t" + std::string(kToken) + "  \r");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send("\n\r\n");
  EXPECT_EQ(client.read_to_end(), reply("200 OK", state_body()));
}

TEST_F(UpdaterBridgeTest, APeerThatClosesBeforeTheHeadEndsGetsIncompleteRequest) {
  BridgeClient client(port_);
  client.send("GET /update HTTP/1.1\r\n");
  client.shutdown_send();
  EXPECT_EQ(client.read_to_end(), reply("400 Bad Request", "{\"error\":\"incomplete request\"}"));
}

TEST_F(UpdaterBridgeTest, HeadsThatFillTheBufferWithoutEndingAreRefused) {
  // 4096 bytes held with no empty line: 431.
  EXPECT_EQ(round_trip(port_, "GET /update HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a')),
            reply("431 Request Header Fields Too Large", "{\"error\":\"headers too large\"}"));

  // A head that ends exactly at the buffer's last byte is served.
  std::string head = with_token("GET /update HTTP/1.1");
  const std::string pad_line_start = "X-Pad: ";
  head.insert(head.size() - 2, pad_line_start + std::string(4096 - head.size() - pad_line_start.size() - 2, 'b') +
                                   "\r\n");
  ASSERT_EQ(head.size(), 4096u);
  EXPECT_EQ(round_trip(port_, head), reply("200 OK", state_body()));
}

TEST_F(UpdaterBridgeTest, SilentClientsAreClosedUnansweredAndDribblersTimeOut) {
  BridgeClient silent(port_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // A client that keeps a byte always on the way never lets a receive time out,
  // so the handler sees the deadline pass between two receives. The pace stays
  // below the shortest receive time-out (1 ms) and fills under 4096 bytes in 2 s.
  // A sender held up by the scheduler for longer than a receive's time-out
  // turns that connection's end into a silent close instead, so each try must
  // end in one of the two and at least one in the 408 reply.
  const std::string timeout_reply = reply("408 Request Timeout", "{\"error\":\"timeout\"}");
  bool saw_timeout_reply = false;
  for (int attempt = 0; attempt < 5 && !saw_timeout_reply; ++attempt) {
    BridgeClient dribbler(port_);
    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
      got = dribbler.read_to_end();
      done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < give_up) {
      dribbler.send("a");
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    reader.join();
    EXPECT_TRUE(got == timeout_reply || got.empty()) << got;
    saw_timeout_reply = got == timeout_reply;
  }
  EXPECT_TRUE(saw_timeout_reply);
}

TEST_F(UpdaterBridgeTest, PastEightLiveConnectionsTheNextGetsBusyAtOnce) {
  std::vector<BridgeClient> live;
  for (int i = 0; i < 8; ++i) {
    live.emplace_back(port_);
    live.back().send("GET");  // started, never finished
  }
  // Until the accept loop has taken all eight, a ninth is still served.
  std::string ninth;
  EXPECT_TRUE(wait_until([&] {
    ninth = round_trip(port_, with_token("GET /update HTTP/1.1"));
    return ninth.rfind("HTTP/1.1 200 OK", 0) != 0;
  }));
  EXPECT_EQ(ninth, reply("503 Service Unavailable", "{\"error\":\"busy\"}"));

  // One of the eight ends: the next connection is served again.
  live.front().shutdown_send();
  EXPECT_EQ(live.front().read_to_end(), reply("400 Bad Request", "{\"error\":\"incomplete request\"}"));
  std::string answer;
  for (int attempt = 0; attempt < 50; ++attempt) {
    answer = round_trip(port_, with_token("GET /update HTTP/1.1"));
    if (answer.rfind("HTTP/1.1 200", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the slot frees just after the reply
  }
  EXPECT_EQ(answer, reply("200 OK", state_body()));
}

// Thread ids of this process whose name is name (as the kernel keeps it: 15 bytes).
std::set<std::string> threads_named(std::string name) {
  name.resize(std::min<std::size_t>(name.size(), 15));
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ids.insert(task.path().filename().string());
  }
  return ids;
}

TEST_F(UpdaterBridgeTest, ConnectionsAreServedByThreadsMadeOnce) {
  const std::string ok = reply("200 OK", state_body());
  ASSERT_EQ(round_trip(port_, with_token("GET /update HTTP/1.1")), ok);
  const auto first = threads_named("vornell-upd-conn");
  EXPECT_FALSE(first.empty());
  EXPECT_LE(first.size(), 8u);
  // A thread may still be closing the last connection when the next arrives,
  // so another can join, up to eight; none of them ends.
  const auto includes = [](const std::set<std::string>& all, const std::set<std::string>& some) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
  };
  for (int i = 0; i < 30; ++i) ASSERT_EQ(round_trip(port_, with_token("GET /update HTTP/1.1")), ok);
  const auto after_thirty = threads_named("vornell-upd-conn");
  EXPECT_LE(after_thirty.size(), 8u);
  EXPECT_TRUE(includes(after_thirty, first));

  // Eight at once take at most eight threads, kept for what comes next.
  std::vector<BridgeClient> live;
  for (int i = 0; i < 8; ++i) {
    live.emplace_back(port_);
    live.back().send("GET /update HTTP/1.1\r\nX-Vornell-Token: ");
  }
  for (auto& client : live) client.send(std::string(kToken) + "\r\n\r\n");
  for (auto& client : live) EXPECT_EQ(client.read_to_end(), ok);
  const auto after_eight = threads_named("vornell-upd-conn");
  EXPECT_LE(after_eight.size(), 8u);
  EXPECT_TRUE(includes(after_eight, after_thirty));
}

// Holds argv[2] connections to the bridge, each reopened as soon as the
// bridge closes it, and says "ready" once the first ones are open.
constexpr const char* kSlotHolder = R"PY(
import select, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
def opened():
    return socket.create_connection(("127.0.0.1", port))
held = [opened() for _ in range(count)]
print("ready", flush=True)
while True:
    for c in select.select(held, [], [])[0]:
        try:
            data = c.recv(4096)
        except OSError:
            data = b""
        if not data:
            held.remove(c)
            c.close()
            held.append(opened())
)PY";

// Another local user holding every slot open must not keep ours busy: its
// connections are closed unanswered before they count.
TEST_F(UpdaterBridgeTest, AnotherUsersConnectionsTakeNoSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
  if (!std::filesystem::exists("/usr/sbin/useradd") || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "no useradd or setpriv";
  }
  testing::LocalUser other;
  ASSERT_TRUE(other.ok());
  const auto argv = other.command({"/usr/bin/python3", "-c", kSlotHolder, std::to_string(port_),
                                   std::to_string(kBridgeMaxLiveConnections + 2)});
  platform::LaunchOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  auto holder = platform::launch(options);
  ASSERT_TRUE(holder) << holder.error().render();
  auto out = holder->take_stdout();
  ASSERT_TRUE(out);
  std::string said;
  while (said.find("ready\n") == std::string::npos) {
    std::array<char, 64> buffer{};
    auto n = out->read(buffer);
    ASSERT_TRUE(n && *n > 0) << "the other user's client ended: " << said;
    said.append(buffer.data(), *n);
  }
  const std::string ok = reply("200 OK", state_body());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(round_trip(port_, with_token("GET /update HTTP/1.1")), ok) << "request " << i;
  }
  // Our own user still has the cap: past eight live connections, busy.
  std::vector<BridgeClient> live;
  for (std::size_t i = 0; i < kBridgeMaxLiveConnections; ++i) {
    live.emplace_back(port_);
    live.back().send("GET /update HTTP/1.1\r\n");
  }
  std::string ninth;
  EXPECT_TRUE(wait_until([&] {
    ninth = round_trip(port_, with_token("GET /update HTTP/1.1"));
    return ninth.rfind("HTTP/1.1 200 OK", 0) != 0;
  }));
  EXPECT_EQ(ninth, reply("503 Service Unavailable", "{\"error\":\"busy\"}"));
  (void)holder->kill();
  (void)holder->wait();
}

TEST_F(UpdaterBridgeTest, AfterStoppingTheNextConnectionIsClosedAndNoneIsAccepted) {
  sup_->stopping.store(true);
  EXPECT_EQ(round_trip(port_, with_token("GET /update HTTP/1.1")), "");
  // The listener closes once the accept loop has let that connection go.
  EXPECT_TRUE(wait_until([&] {
    try {
      BridgeClient late{port_};
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vornell
