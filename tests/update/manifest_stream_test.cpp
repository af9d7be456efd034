// The reader fed from another thread through a BytePipe, as an HTTPS body feeds it.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/byte_pipe.h"
#include "update/manifest_reader.h"

namespace vornell {
namespace {

const std::string kDocument =
    R"({"version":"0.2.0","notes":"n","url":"https://h/drops/vornell/S","sha256":"ab","bytes":12,"signature":"5e"})"
    "\n";

struct Outcome {
  std::optional<Result<UpdateManifest>> result;
  std::vector<std::string> write_errors;
};

// Writes pieces of the given size from this thread while another thread reads,
// then closes with failure (if any).
Outcome run(const std::string& body, std::size_t piece, std::optional<Error> failure) {
  BytePipe pipe;
  Outcome outcome;
  std::thread reader([&] {
    outcome.result.emplace(read_update_manifest(pipe));
    pipe.stop_reading();
  });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = std::string_view(body).substr(at, piece);
    if (auto s = pipe.write(std::span<const char>(part.data(), part.size())); !s) {
      outcome.write_errors.push_back(s.error().render());
      break;
    }
  }
  pipe.close(std::move(failure));
  reader.join();
  return outcome;
}

TEST(ManifestStreamTest, ReadsWhatAnotherThreadWrites) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    Outcome outcome = run(kDocument, piece, std::nullopt);
    ASSERT_TRUE(outcome.result->ok()) << outcome.result->error().render();
    EXPECT_EQ((*outcome.result)->notes, "n");
    EXPECT_TRUE(outcome.write_errors.empty());
  }
}

TEST(ManifestStreamTest, EndsTheTransferWhenTheReaderStopsEarly) {
  // The second "version" ends the read; the writer learns it at its next piece
  // instead of pushing the rest of a large body.
  const std::string body = R"({"version":"1","version":"2")" + std::string(1 << 20, ' ') + "}";
  Outcome outcome = run(body, 16, std::nullopt);
  ASSERT_FALSE(outcome.result->ok());
  EXPECT_EQ(outcome.result->error().render(), "duplicate field `version` at line 1 column 24");
  EXPECT_EQ(outcome.write_errors, std::vector<std::string>{"the reader stopped"});
}

TEST(ManifestStreamTest, ATransferFailureReachesTheReader) {
  struct Case {
    std::string label;
    std::string delivered;
  };
  const Case cases[] = {
      {"inside the value", kDocument.substr(0, 30)},
      {"after the whole value", kDocument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = run(c.delivered, 7, Error("operation timed out"));
    ASSERT_FALSE(outcome.result->ok());
    EXPECT_EQ(outcome.result->error().render(), "operation timed out");
  }
}

}  // namespace
}  // namespace vornell
