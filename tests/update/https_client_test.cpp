/*
 * Runs https_get against a local HttpsHost that serves files over TLS under its own CA, and
 * records what a receiver is handed. Collector counts on_head calls and appends every piece, so
 * tests can check piece sizes, body bytes, and whether the head arrived before a failure. Query
 * parameters on the host's URLs drive redirects, status codes, stalls, drops and wrong lengths.
 * Each failure is checked for the HttpsStage it ended in, its rendered error, and how many body
 * bytes came first.
 */
#include "update/https_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "https_host.h"
#include "scratch_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;

// Accepts everything: returning an empty Status lets the transfer go on.
struct Collector final : HttpsReceiver {
  int heads = 0;
  std::vector<std::size_t> pieces;
  std::string body;
  Status on_head() override {
    ++heads;
    return {};
  }
  Status on_piece(std::span<const std::byte> piece) override {
    pieces.push_back(piece.size());
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
};

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  // Example: i=1 gives 131, and i=2 gives 262 & 0xff = 6. The i/977 term shifts the pattern every
  // 977 bytes so it has no short period.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// A loopback port where nothing listens.
std::uint16_t closed_port() {
  // Binding to port 0 on loopback lets the kernel pick a free port. It is read back, and then the
  // socket is closed, leaving a port with no listener.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsOptions options() const {
    HttpsOptions o;
    // Only the test host's CA is trusted.
    o.ca_bundle_pem = host_.ca_pem();
    o.user_agent = "Vornell/9.9.9";
    // Bounds that only catch a hang: on a busy machine the host's interpreter
    // may take seconds over a handshake or a reply. Cases of a time-out set
    // their own, against a host that stalls far longer.
    o.connect_timeout = 60s;
    o.read_timeout = 60s;
    return o;
  }

  testing::ScratchDir dir_;
  testing::HttpsHost host_{dir_.path()};
};

TEST_F(HttpsClientTest, HandsTheBodyOverInFullPiecesAndSendsTheUserAgent) {
  // With 200,000 bytes the receiver gets three 65,536-byte pieces and a 3,392-byte tail (200,000 −
  // 3 × 65,536), even though the query asks the host for 1000-byte pieces.
  const std::string bytes = pattern_bytes(200'000);
  host_.put("drops/f.bin", bytes);
  Collector got;
  HttpsResult r = https_get(host_.url("drops/f.bin?piece=1000"), options(), got);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.pieces, (std::vector<std::size_t>{65'536, 65'536, 65'536, 3'392}));
  EXPECT_EQ(got.body, bytes);
  // The host logs each request as its path and query followed by the user agent.
  EXPECT_EQ(host_.requests(), std::vector<std::string>{"/drops/f.bin?piece=1000 Vornell/9.9.9"});
}

TEST_F(HttpsClientTest, AnEmptyBodyStillHasItsHead) {
  // Even with an empty file, on_head runs once; on_piece never does.
  host_.put("empty", "");
  Collector got;
  HttpsResult r = https_get(host_.url("empty"), options(), got);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(got.heads, 1);
  EXPECT_TRUE(got.pieces.empty());
}

TEST_F(HttpsClientTest, EndsEachBadExchangeAtTheStageWhereItFailed) {
  host_.put("f.bin", pattern_bytes(100'000));
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(host_.port()) + "/f.bin";
  struct Case {
    std::string name;
    std::string url;
    bool trust_embedded_roots;  // the host's CA is then unknown
    bool ok;
    HttpsStage stage;
    std::string error;
    std::size_t body_bytes;  // handed over before the failure
    // Defaults to the same bound as options(); the stall cases lower it to 4 s.
    std::chrono::milliseconds read_timeout = 60s;
  };
  const Case cases[] = {
      {"five redirects", host_.url("f.bin?hops=5"), false, true, {}, "", 100'000},
      {"six redirects", host_.url("f.bin?hops=6"), false, false, HttpsStage::request,
       "Number of redirects hit maximum amount", 0},
      {"redirect loop", host_.url("f.bin?hops=1000"), false, false, HttpsStage::request,
       "Number of redirects hit maximum amount", 0},
      {"not found", host_.url("missing.bin"), false, false, HttpsStage::request, "HTTP status 404", 0},
      {"server error", host_.url("f.bin?status=503"), false, false, HttpsStage::request,
       "HTTP status 503", 0},
      {"redirect to 404", host_.url("f.bin?redirect=/missing.bin"), false, false,
       HttpsStage::request, "HTTP status 404", 0},
      // Every redirect status with a Location is followed and counted alike.
      {"300 to 404", host_.url("f.bin?redirect=/missing.bin&redirect_status=300"), false, false,
       HttpsStage::request, "HTTP status 404", 0},
      {"304 to 404", host_.url("f.bin?redirect=/missing.bin&redirect_status=304"), false, false,
       HttpsStage::request, "HTTP status 404", 0},
      {"305 to 404", host_.url("f.bin?redirect=/missing.bin&redirect_status=305"), false, false,
       HttpsStage::request, "HTTP status 404", 0},
      {"300 to the file", host_.url("f.bin?redirect=/f.bin&redirect_status=300"), false, true, {}, "", 100'000},
      {"five 305 redirects", host_.url("f.bin?hops=5&redirect_status=305"), false, true, {}, "", 100'000},
      {"six 300 redirects", host_.url("f.bin?hops=6&redirect_status=300"), false, false, HttpsStage::request,
       "Number of redirects hit maximum amount", 0},
      {"six 304 redirects", host_.url("f.bin?hops=6&redirect_status=304"), false, false, HttpsStage::request,
       "Number of redirects hit maximum amount", 0},
      {"plain http", plain_url, false, false, HttpsStage::request, "Unsupported protocol", 0},
      {"redirect to plain http", host_.url("f.bin?redirect=" + plain_url), false, false,
       HttpsStage::request, "Unsupported protocol", 0},
      {"untrusted certificate", host_.url("f.bin"), true, false, HttpsStage::request,
       "SSL peer certificate or SSH remote key was not OK", 0},
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closed_port()) + "/f.bin", false,
       false, HttpsStage::request, "Couldn't connect to server", 0},
      // Stalls far beyond a read time-out that leaves what comes before them
      // seconds on a busy machine.
      {"stall before the head", host_.url("f.bin?stall_head=600"), false, false, HttpsStage::request,
       "no data received within the read time-out", 0, 4s},
      {"stall in the body", host_.url("f.bin?stall_at=70000&stall=600"), false, false,
       HttpsStage::body, "no data received within the read time-out", 70'000, 4s},
      {"dropped mid-body", host_.url("f.bin?close_at=70000"), false, false, HttpsStage::body,
       "Transferred a partial file", 70'000},
      {"fewer bytes than promised", host_.url("f.bin?length=100010"), false, false,
       HttpsStage::body, "Transferred a partial file", 100'000},
      {"more bytes than promised", host_.url("f.bin?length=99990"), false, true, {}, "", 99'990},
      {"no length, ended by the close", host_.url("f.bin?nolength=1"), false, true, {}, "", 100'000},
      {"a stall shorter than the time-out", host_.url("f.bin?stall_at=70000&stall=0.3"), false,
       true, {}, "", 100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsOptions o = options();
    o.read_timeout = c.read_timeout;
    // Clearing ca_bundle_pem leaves only the embedded roots, which do not include the host's CA.
    if (c.trust_embedded_roots) o.ca_bundle_pem.clear();
    Collector got;
    HttpsResult r = https_get(c.url, o, got);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.stage(), c.stage);
      EXPECT_EQ(r.error().render(), c.error);
      // A body-stage failure comes after the head was handed over, so heads is 1; request-stage
      // failures never reach on_head.
      EXPECT_EQ(got.heads, c.stage == HttpsStage::body ? 1 : 0);
    }
    // Checked on success too. A host that sends more than its stated length yields exactly 99,990
    // bytes.
    EXPECT_EQ(got.body.size(), c.body_bytes);
  }
}

TEST_F(HttpsClientTest, AReceiverErrorStopsTheTransferUnchanged) {
  // The receiver fails on its second piece. https_get must stop there, report the receiver stage,
  // and return the receiver's error exactly as given.
  host_.put("f.bin", pattern_bytes(300'000));
  struct Refuser final : HttpsReceiver {
    int pieces = 0;
    Status on_head() override { return {}; }
    Status on_piece(std::span<const std::byte>) override {
      // The context is rendered in front of the inner message, as "enough: inner".
      if (++pieces == 2) return Error("inner").context("enough");
      return {};
    }
  } refuser;
  HttpsResult r = https_get(host_.url("f.bin"), options(), refuser);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.stage(), HttpsStage::receiver);
  EXPECT_EQ(r.error().render(), "enough: inner");
  EXPECT_EQ(refuser.pieces, 2);
}

}  // namespace
}  // namespace vornell
