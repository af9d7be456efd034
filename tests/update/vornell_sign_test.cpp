// The vornell-sign program, run as a child, against the reader and the verifier.
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "release_signing.h"
#include "scratch_dir.h"
#include "support/file_read.h"
#include "test_files.h"
#include "update/manifest_reader.h"
#include "update/manifest_verification.h"
#include "zip_builder.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::unix_entry;

// Every URL the tests accept begins with this base, and trust() names it as the allowed origin
// prefix; it ends in a slash as the base-URL rule demands.
const std::string kBase = "https://updates.example.test/drops/vornell/";

class VornellSignTest : public ::testing::Test {
 protected:
  // Runs before each test, and again by hand for each bundle case, so every case starts from valid
  // inputs: a 1000-byte installer, an app bundle with an executable vornell-app, a folder and the
  // stack script, and a runtime with an executable bin/python3. The notes literal is split after
  // the escapes because a \x escape goes on through any hex digit, so "\x9Cfaster" would swallow
  // the 'f'.
  void SetUp() override {
    write("installer", std::string(1000, 'i'));
    testing::write_zip(dir_ / "app.zip", {unix_entry("vornell-app", "#!", 0100755), unix_entry("app/", "", 040755),
                                          unix_entry("app/stack.py", "print('stack')\n")});
    testing::write_zip(dir_ / "runtime.zip", {unix_entry("bin/python3", "#!", 0100755)});
    write("notes.md", "## 0.2.0\n- \xE2\x80\x9C" "faster\xE2\x80\x9D start\n");
    fs::create_directories(tmp_);
  }

  void write(const std::string& name, const std::string& bytes) {
    testing::write_file(dir_ / name, bytes);
  }

  // Runs the tool with exactly these arguments, its temporary folder inside
  // the scratch folder; its exit status. Output goes to the files stdout and stderr.
  int run_tool(const std::string& args) {
    // TMPDIR sends the tool's temporary files into the scratch folder, where
    // expect_temporary_folder_empty can see them; every path is single-quoted so the shell passes
    // it as one word.
    const std::string command = "TMPDIR='" + tmp_.string() + "' '" + VORNELL_SIGN_TOOL + "' " + args + " >'" +
                                path("stdout") + "' 2>'" + path("stderr") + "'";
    const int status = std::system(command.c_str());
    // A tool killed by a signal gives -1, which matches neither the 0 nor the 1 the tests expect,
    // so a crash always fails the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Signs with the test key for a build that trusts it.
  int sign(const std::string& args) {
    // Passing the test key's public half as the trusted key lets the test key sign; without
    // --public-key the tool checks against the build's own key, as
    // SignsOnlyWithTheKeyThatTheBuildTrusts shows.
    return run_tool("--key '" + key_path() + "' --public-key " + trust().public_key_hex + " " + args);
  }

  std::string key_path() const { return std::string(VORNELL_TEST_KEYS_DIR) + "/test-release-key.pem"; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string output(const std::string& name) const { return testing::read_file(dir_ / name); }
  std::string stage_args() const {
    return "--app '" + path("app.zip") + "' --app-url " + kBase + "app.zip --runtime '" + path("runtime.zip") +
           "' --runtime-url " + kBase + "runtime.zip --runtime-id runtime-00112233aabb";
  }
  // The default installer URL lies under kBase, so only the tests that pass another URL hit the
  // origin check.
  std::string release_args(const std::string& installer_url = kBase + "Vornell-020-Setup") const {
    return "--version 0.2.0 --installer '" + path("installer") + "' --installer-url " + installer_url +
           " --base-url " + kBase;
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and this function
  // returns a value. The tags carry a trailing newline that the --release-tag and --stage-tag
  // arguments lack, and the first test still expects verification to pass with them.
  UpdateTrust trust() {
    auto pem = read_file_bytes(key_path());
    EXPECT_TRUE(pem.ok());
    auto key = tools::ReleaseSigningKey::from_pem(*pem);
    EXPECT_TRUE(key.ok());
    return UpdateTrust{kBase, key->public_key_hex(), "rel-tag-for-tests!\n", "stage-tag-tests!\n"};
  }

  // Checking the bundles unpacks them below the temporary folder; nothing may stay.
  void expect_temporary_folder_empty() const { EXPECT_TRUE(fs::is_empty(tmp_)); }

  // Declared before dir_ and tmp_, so it is constructed first and dir_ can read its path;
  // reordering these members would read an unbuilt object.
  testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  const fs::path tmp_ = dir_ / "tmp";
};

TEST_F(VornellSignTest, WritesManifestsThatTheReaderAndVerifierAccept) {
  struct Case {
    std::string label;
    std::string extra_args;
    bool has_stage;
  };
  // The same signing run goes once without and once with the five stage options, so the stage
  // fields and their absence are both checked.
  const Case cases[] = {
      {"without a stage", "", false},
      {"with a stage", stage_args(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = sign(release_args() + " --notes-file '" + path("notes.md") +
                            "' --release-tag 'rel-tag-for-tests!' --stage-tag 'stage-tag-tests!' --out '" +
                            path("latest.json") + "' " + c.extra_args);
    ASSERT_EQ(status, 0) << output("stderr");
    // Checked even without a stage, where there are no bundles to unpack.
    expect_temporary_folder_empty();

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
      // The stage records the bundles' exact byte counts, taken from the files the tool was given.
      EXPECT_EQ(manifest->stage->app_bytes, fs::file_size(dir_ / "app.zip"));
      EXPECT_EQ(manifest->stage->runtime_bytes, fs::file_size(dir_ / "runtime.zip"));
      EXPECT_EQ(manifest->stage->runtime_id, "runtime-00112233aabb");
    }
    EXPECT_TRUE(verify_manifest(*manifest, trust()).ok());

    // Changing only the release tag makes verification fail in both cases, so the tag is part of
    // what the signature binds.
    UpdateTrust other_tags = trust();
    other_tags.release_tag = "another-release-tg\n";
    EXPECT_FALSE(verify_manifest(*manifest, other_tags).ok());
  }
}

// Both spellings exit 0, print the usage to stdout and leave stderr empty.
TEST_F(VornellSignTest, PrintsItsUsageWhenAskedForHelp) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(run_tool(option), 0);
    EXPECT_TRUE(output("stdout").starts_with("usage: vornell-sign --key KEY.pem")) << output("stdout");
    EXPECT_NE(output("stdout").find("--public-key HEX"), std::string::npos);
    EXPECT_EQ(output("stderr"), "");
  }
}

// In the first case no --public-key is given, so the tool compares against
// build::kUpdatePublicKeyHex; in the second it compares against a made-up 64-character key.
TEST_F(VornellSignTest, SignsOnlyWithTheKeyThatTheBuildTrusts) {
  const std::string test_key = trust().public_key_hex;
  const std::string other_key(64, 'a');
  struct Case {
    std::string label;
    std::string trusted_option;
    std::string trusted_key;
  };
  const Case cases[] = {
      {"this build's key", "", std::string(build::kUpdatePublicKeyHex)},
      {"another build's key", "--public-key " + other_key, other_key},
  };
  // Without this difference the first case would sign successfully and the test would prove
  // nothing.
  ASSERT_NE(std::string(build::kUpdatePublicKeyHex), test_key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_tool("--key '" + key_path() + "' " + c.trusted_option + " " + release_args() + " --out '" +
                       path("latest.json") + "'"),
              1);
    EXPECT_EQ(output("stderr"), "vornell-sign: the signing key's public half " + test_key +
                                    " is not the update-signing public key " + c.trusted_key +
                                    " that the program trusts\n");
    // A refused key leaves no manifest behind, not even a partial one.
    EXPECT_FALSE(fs::exists(dir_ / "latest.json"));
  }
  // The same key in capital letters is the same key.
  std::string capitals = test_key;
  // std::toupper takes the value as unsigned char, since a negative char would be outside its
  // defined range.
  for (char& ch : capitals) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(run_tool("--key '" + key_path() + "' --public-key " + capitals + " " + release_args() + " --out '" +
                     path("latest.json") + "'"),
            0)
      << output("stderr");
}

// Each case signs with the trusted test key, so only the named rule can refuse; every refusal
// exits 1, prints exactly one line and writes no manifest.
TEST_F(VornellSignTest, RefusesToWriteAManifestTheProgramWouldRefuse) {
  struct Case {
    std::string label;
    std::string args;
    std::string error;
  };
  // The empty file serves both as an empty installer and as an empty key file.
  write("empty", "");
  write("not-a-key.pem", "plain text, no key\n");
  // The first 60 bytes of a real PEM file give a key file that starts correctly but breaks off.
  write("half-a-key.pem", testing::read_file(key_path()).substr(0, 60));
  const Case cases[] = {
      {"installer URL outside the base", release_args("https://elsewhere.test/x"),
       "vornell-sign: --installer-url https://elsewhere.test/x is outside allowed origin prefix " + kBase + "\n"},
      {"stage URL outside the base",
       release_args() + " --app '" + path("app.zip") + "' --app-url http://updates.example.test/drops/vornell/a.zip" +
           " --runtime '" + path("runtime.zip") + "' --runtime-url " + kBase +
           "runtime.zip --runtime-id runtime-00112233aabb",
       "vornell-sign: --app-url http://updates.example.test/drops/vornell/a.zip is outside allowed origin prefix " +
           kBase + "\n"},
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
    EXPECT_EQ(sign(c.args + " --out '" + path("latest.json") + "'"), 1);
    EXPECT_EQ(output("stderr"), c.error);
    EXPECT_FALSE(fs::exists(dir_ / "latest.json"));
  }

  const std::string key_files[] = {"not-a-key.pem", "half-a-key.pem", "empty"};
  for (const auto& file : key_files) {
    SCOPED_TRACE(file);
    // Run without --public-key, yet the error is the key-reading one, so a key that cannot be read
    // is reported before the trusted-key comparison.
    EXPECT_EQ(run_tool("--key '" + path(file) + "' " + release_args() + " --out '" + path("latest.json") + "'"), 1);
    EXPECT_EQ(output("stderr"),
              "vornell-sign: read signing key " + path(file) + ": not a private Ed25519 key in PEM form\n");
    EXPECT_FALSE(fs::exists(dir_ / "latest.json"));
  }
}

// A base URL that configure would refuse builds no program, so no manifest
// signed for it can be taken by any build.
TEST_F(VornellSignTest, TakesOnlyABaseUrlThatConfigureWouldTake) {
  // Refused in turn: plain http, no trailing slash, no host, a capitalised scheme, no scheme, a
  // tab, a backslash, a double quote, UTF-8 bytes, a host with no path slash, and an empty string.
  const std::string bad_bases[] = {
      "http://updates.example.test/drops/vornell/",   "https://updates.example.test/drops/vornell",
      "https:///drops/vornell/",                     "HTTPS://updates.example.test/",
      "updates.example.test/drops/vornell/",         "https://updates.example.test/drops\tvornell/",
      "https://updates.example.test/\\x/",           "https://updates.example.test/\"x/",
      "https://updates.example.test/caf\xC3\xA9/",   "https://updates.example.test",
      "",
  };
  for (const auto& base : bad_bases) {
    SCOPED_TRACE(base);
    // Every URL begins with the base, so only the base's own rule can refuse.
    const std::string args = "--version 0.2.0 --installer '" + path("installer") + "' --installer-url '" + base +
                             "Vornell-020-Setup' --base-url '" + base + "' --out '" + path("latest.json") + "'";
    EXPECT_EQ(sign(args), 1);
    EXPECT_EQ(output("stderr"), "vornell-sign: --base-url " + base +
                                    " must be an https:// URL ending in a slash, with a host and no blanks, quotes "
                                    "or backslashes\n");
    EXPECT_FALSE(fs::exists(dir_ / "latest.json"));
  }
  // An IP address with a port and a bare host with a slash are both accepted.
  for (const std::string base : {"https://127.0.0.1:8443/drops/vornell/", "https://updates.example.test/"}) {
    SCOPED_TRACE(base);
    const std::string args = "--version 0.2.0 --installer '" + path("installer") + "' --installer-url " + base +
                             "Vornell-020-Setup --base-url " + base + " --out '" + path("latest.json") + "'";
    EXPECT_EQ(sign(args), 0) << output("stderr");
  }
}

// An entry marked as made on MS-DOS with only the archive bit set carries no Unix mode bits in the
// high 16 bits of its attributes, so the tool must find no execute bit.
testing::ZipEntrySpec dos_entry(std::string name) {
  testing::ZipEntrySpec entry{.name = std::move(name), .data = "#!"};
  entry.made_by = testing::kMadeByMsDos;
  entry.external_attributes = 0x20;  // archive bit only
  return entry;
}

// Each case replaces one bundle with a faulty one and signs with a full stage; the tool must name
// the bundle and the fault, write no manifest and leave its temporary folder empty.
TEST_F(VornellSignTest, ChecksTheBundlesAsStagingWillUnpackThem) {
  struct Case {
    std::string label;
    std::string bundle;  // "app.zip" or "runtime.zip"
    std::vector<testing::ZipEntrySpec> entries;
    std::string error;  // after "check <bundle path>: "
  };
  const Case cases[] = {
      {"app without its program", "app.zip", {unix_entry("app/stack.py", "x")},
       "the bundle holds no vornell-app at its top"},
      {"app program one folder down", "app.zip", {unix_entry("v/vornell-app", "x"), unix_entry("app/stack.py", "x")},
       "the bundle holds no vornell-app at its top"},
      {"app without its stack script", "app.zip", {unix_entry("vornell-app", "x"), unix_entry("stack.py", "x")},
       "the bundle holds no app/stack.py at its top"},
      {"runtime without its interpreter", "runtime.zip", {unix_entry("python3", "x")},
       "the bundle holds no bin/python3 at its top"},
      {"app program without its execute bit", "app.zip", {unix_entry("vornell-app", "#!"), unix_entry("app/stack.py", "x")},
       "entry \"vornell-app\": the file has no execute bit, so it could not run once installed"},
      {"app program made on MS-DOS", "app.zip", {dos_entry("vornell-app"), unix_entry("app/stack.py", "x")},
       "entry \"vornell-app\": the file has no execute bit, so it could not run once installed"},
      {"interpreter without its execute bit", "runtime.zip", {unix_entry("bin/python3", "#!", 0100644)},
       "entry \"bin/python3\": the file has no execute bit, so it could not run once installed"},
      {"link in the app", "app.zip",
       {unix_entry("vornell-app", "x"), unix_entry("app/stack.py", "x"), unix_entry("lib", "/etc", 0120777)},
       "update zip contains disallowed symlink: entry \"lib\""},
      {"NUL in a runtime name", "runtime.zip",
       {unix_entry("bin/python3", "x"), unix_entry(std::string("lib/a\0b", 7), "x")},
       "update zip entry contains NUL byte: entry \"lib/a b\""},
      {"traversal in the runtime", "runtime.zip", {unix_entry("bin/python3", "x"), unix_entry("../evil", "x")},
       "update zip contains unsafe path traversal entry: ../evil"},
      {"app that is no archive", "app.zip", {}, "read update zip archive: Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Calling SetUp again restores both good bundles, so a bad bundle from the previous case
    // cannot leak into this one.
    SetUp();
    if (c.entries.empty()) {
      write(c.bundle, "not a zip");
    } else {
      testing::write_zip(dir_ / c.bundle, c.entries);
    }
    EXPECT_EQ(sign(release_args() + " " + stage_args() + " --out '" + path("latest.json") + "'"), 1);
    EXPECT_EQ(output("stderr"), "vornell-sign: check " + path(c.bundle) + ": " + c.error + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "latest.json"));
    expect_temporary_folder_empty();
  }
}

}  // namespace
}  // namespace vornell
