// The vornell-sign program, run as a child, against the reader and the verifier.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "release_signing.h"
#include "scratch_dir.h"
#include "support/file_read.h"
#include "test_files.h"
#include "update/manifest_reader.h"
#include "update/manifest_verification.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;

const std::string kBase = "https://updates.example.test/drops/vornell/";

class VornellSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("installer", std::string(1000, 'i'));
    write("app.zip", std::string(300, 'a'));
    write("runtime.zip", std::string(500, 'r'));
    write("notes.md", "## 0.2.0\n- \xE2\x80\x9C" "faster\xE2\x80\x9D start\n");
  }

  void write(const std::string& name, const std::string& bytes) {
    testing::write_file(dir_ / name, bytes);
  }

  // Runs the tool with the test key and these arguments; its exit status.
  int sign(const std::string& args) {
    const std::string command = std::string("'") + VORNELL_SIGN_TOOL + "' --key '" + key_path() + "' " + args +
                                " 2>'" + (dir_ / "stderr").string() + "'";
    return std::system(command.c_str());
  }

  std::string key_path() const { return std::string(VORNELL_TEST_KEYS_DIR) + "/test-release-key.pem"; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  UpdateTrust trust() {
    auto pem = read_file_bytes(key_path());
    EXPECT_TRUE(pem.ok());
    auto key = tools::ReleaseSigningKey::from_pem(*pem);
    EXPECT_TRUE(key.ok());
    return UpdateTrust{kBase, key->public_key_hex(), "rel-tag-for-tests!\n", "stage-tag-tests!\n"};
  }

  testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(VornellSignTest, WritesManifestsThatTheReaderAndVerifierAccept) {
  struct Case {
    std::string label;
    std::string extra_args;
    bool has_stage;
  };
  const Case cases[] = {
      {"without a stage", "", false},
      {"with a stage",
       "--app '" + path("app.zip") + "' --app-url " + kBase + "app.zip --runtime '" + path("runtime.zip") +
           "' --runtime-url " + kBase + "runtime.zip --runtime-id runtime-00112233aabb",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = sign("--version 0.2.0 --installer '" + path("installer") + "' --installer-url " + kBase +
                            "Vornell-020-Setup --notes-file '" + path("notes.md") + "' --base-url " + kBase +
                            " --release-tag 'rel-tag-for-tests!' --stage-tag 'stage-tag-tests!' --out '" +
                            path("latest.json") + "' " + c.extra_args);
    ASSERT_EQ(status, 0) << *read_file_bytes(dir_ / "stderr");

    auto document = read_file_bytes(dir_ / "latest.json");
    ASSERT_TRUE(document.ok());
    auto manifest = read_update_manifest(*document);
    ASSERT_TRUE(manifest.ok()) << manifest.error().render();
    EXPECT_EQ(manifest->version, "0.2.0");
    EXPECT_EQ(manifest->notes, "## 0.2.0\n- \xE2\x80\x9C" "faster\xE2\x80\x9D start\n");
    EXPECT_EQ(manifest->bytes, 1000u);
    // SHA-256 of 1000 bytes of 'i', as `sha256sum` gives it.
    EXPECT_EQ(manifest->sha256, "61c9871568e92e5e1cddeb60a7909c3caa064826c9df8eac6b3fd1baa1e4985e");
    EXPECT_EQ(manifest->stage.has_value(), c.has_stage);
    if (c.has_stage) {
      EXPECT_EQ(manifest->stage->app_bytes, 300u);
      EXPECT_EQ(manifest->stage->runtime_bytes, 500u);
      EXPECT_EQ(manifest->stage->runtime_id, "runtime-00112233aabb");
    }
    EXPECT_TRUE(verify_manifest(*manifest, trust()).ok());

    UpdateTrust other_tags = trust();
    other_tags.release_tag = "another-release-tg\n";
    EXPECT_FALSE(verify_manifest(*manifest, other_tags).ok());
  }
}

TEST_F(VornellSignTest, RefusesToWriteAManifestTheProgramWouldRefuse) {
  struct Case {
    std::string label;
    std::string args;
    std::string error;
  };
  write("empty", "");
  const Case cases[] = {
      {"installer URL outside the base",
       "--version 0.2.0 --installer '" + path("installer") + "' --installer-url https://elsewhere.test/x --base-url " + kBase,
       "vornell-sign: the signed manifest would be refused: update URL outside allowed origin prefix\n"},
      {"empty installer",
       "--version 0.2.0 --installer '" + path("empty") + "' --installer-url " + kBase + "x --base-url " + kBase,
       "vornell-sign: the signed manifest would be refused: invalid installer size in manifest: 0\n"},
      {"version with a v",
       "--version v0.2.0 --installer '" + path("installer") + "' --installer-url " + kBase + "x --base-url " + kBase,
       "vornell-sign: the signed manifest would be refused: invalid canonical semver in manifest: v0.2.0\n"},
      {"half a stage",
       "--version 0.2.0 --installer '" + path("installer") + "' --installer-url " + kBase + "x --app '" + path("app.zip") + "'",
       "vornell-sign: a stage bundle needs all of --app, --app-url, --runtime, --runtime-url, --runtime-id\n"},
      {"unknown option", "--versoin 0.2.0", "vornell-sign: unknown option --versoin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(sign(c.args + " --out '" + path("latest.json") + "'"), 0);
    EXPECT_EQ(*read_file_bytes(dir_ / "stderr"), c.error);
    EXPECT_FALSE(fs::exists(dir_ / "latest.json"));
  }
}

}  // namespace
}  // namespace vornell
