/*
 * Tests the update check against a local HTTPS host that serves signed manifests: fetch_manifest
 * alone, then check_for_updates and auto_check_thread driving a Supervisor. The fixture fills an
 * AppConfig that points at the host and its CA and trusts a key made from a fixed seed, and it
 * signs every manifest it publishes with that key. Each Supervisor it builds has a recording tray
 * item, so a test can compare the labels shown with the status, pending manifest and progress left
 * behind. Checks run on a worker that sets update_busy, so every test waits for that flag to clear
 * before it asserts.
 */
#include "update/update_check.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "https_host.h"
#include "release_signing.h"
#include "scratch_dir.h"
#include "update/update_state.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;

// The tray item "update", as the framework would hold it.
class RecordingMenuItem final : public MenuItemHandle {
 public:
  // Called from the check's worker thread while the test thread reads texts(), so both sides take
  // the mutex.
  Status set_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    return {};
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

tools::ReleaseSigningKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  // The seed bytes run 1, 8, 15, 22 and so on, which gives the same key pair on every run.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto key = tools::ReleaseSigningKey::from_seed(seed);
  if (!key) throw std::runtime_error(key.error().render());
  return std::move(key).value();
}

// Members are built in the order they are declared: dir_ exists before host_ serves from its path,
// and key_ exists before the constructor body reads its public key into config_.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    config_.version = "0.1.3";
    config_.update_base_url = host_.url("drops/vornell/");
    config_.ca_bundle_pem = host_.ca_pem();
    config_.update_public_key_hex = key_.public_key_hex();
    // These tags go into every signature made here; sign_manifest gets the same strings, so
    // verification under this config succeeds.
    config_.release_tag = "vornell-test-rel-1\n";
    config_.stage_tag = "vornell-test-st-1\n";
    // Bounds that only catch a hang: on a busy machine the host's interpreter
    // may take seconds over a handshake or a reply. Cases of a time-out set
    // their own, against a host that stalls far longer.
    config_.check_connect_timeout = 60s;
    config_.check_read_timeout = 60s;
    // Keeps the start-up check's wait short enough for the test that runs auto_check_thread.
    config_.auto_check_delay = 50ms;
  }

  // The hashes and sizes are filler that matches no served file, but they are signed like real
  // ones, so a fetch accepts the manifest.
  UpdateManifest manifest(const std::string& version, bool with_stage = false) const {
    UpdateManifest m;
    m.version = version;
    m.notes = "Fixes.";
    m.url = config_.update_base_url + "Vornell-" + version + "-Setup";
    m.sha256 = std::string(64, 'a');
    m.bytes = 1000;
    if (with_stage) {
      StageBundle s;
      s.app_url = config_.update_base_url + "app.zip";
      s.app_sha256 = std::string(64, 'b');
      s.app_bytes = 2000;
      s.runtime_id = "runtime-0123456789ab";
      s.runtime_url = config_.update_base_url + "runtime.zip";
      s.runtime_sha256 = std::string(64, 'c');
      s.runtime_bytes = 3000;
      m.stage = s;
    }
    // Signs after every field, including the stage, is set; a change made later needs a new
    // signature, as the forged case below relies on.
    Status signed_ok = tools::sign_manifest(m, key_, config_.release_tag, config_.stage_tag);
    if (!signed_ok) throw std::runtime_error(signed_ok.error().render());
    return m;
  }

  // The fetch reads latest.json under update_base_url, so this path must keep the drops/vornell/
  // prefix that the fixture's base URL uses.
  void publish(const UpdateManifest& m) const { host_.put("drops/vornell/latest.json", *tools::manifest_json(m)); }

  // Stores item_ in the new supervisor, so a test that replaces item_ afterwards must store the
  // new one again.
  SupervisorPtr supervisor(bool versioned = false) {
    LauncherPaths paths;
    paths.install_root = dir_.path();
    paths.versioned_layout = versioned;
    auto sup = std::make_shared<Supervisor>(config_, paths, LauncherSettings{}, LauncherStatus{}, "token",
                                            std::nullopt, std::nullopt);
    *sup->update_menu_item.lock() = item_;
    return sup;
  }

  // Waits (generously) until the worker has cleared the busy flag.
  static void wait_until_idle(const SupervisorPtr& sup) {
    // The deadline only catches a hang; a check that never clears the flag fails the assertion
    // below and does not block the run.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (sup->update_busy.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(sup->update_busy.load()) << "the check never ended";
  }

  // Copies the optional out under the lock, so the caller never keeps the lock.
  static std::optional<UpdateManifest> pending(const SupervisorPtr& sup) { return *sup->pending_update.lock(); }

  testing::ScratchDir dir_;
  testing::HttpsHost host_{dir_.path()};
  tools::ReleaseSigningKey key_ = test_key();
  AppConfig config_;
  std::shared_ptr<RecordingMenuItem> item_ = std::make_shared<RecordingMenuItem>();
};

TEST_F(UpdateCheckTest, FetchReturnsOnlyAValidNewerManifest) {
  struct Case {
    std::string version;
    bool newer;
  };
  // 0.1.10 counts as newer than 0.1.3, so versions are compared part by part as numbers; a plain
  // string comparison would put it below. The same version and an older one both yield an empty
  // optional, not an error.
  for (const Case& c : {Case{"0.2.0", true}, Case{"0.1.3", false}, Case{"0.1.2", false}, Case{"0.1.10", true}}) {
    SCOPED_TRACE(c.version);
    const UpdateManifest m = manifest(c.version, true);
    publish(m);
    auto got = fetch_manifest(manifest_fetch_options(config_));
    ASSERT_TRUE(got.ok()) << got.error().render();
    ASSERT_EQ(got->has_value(), c.newer);
    if (c.newer) {
      EXPECT_EQ(**got, m);
    }
  }
  // The first recorded request carries the manifest path under the base and "Vornell/" followed by
  // the configured version.
  EXPECT_EQ(host_.requests().front(), "/drops/vornell/latest.json Vornell/0.1.3");
}

TEST_F(UpdateCheckTest, FetchFailuresCarryTheirOutermostText) {
  // This copy is signed again after its URL moves off the base, so only the origin check can
  // refuse it.
  UpdateManifest outside = manifest("0.2.0");
  outside.url = "https://elsewhere.example/drops/vornell/x";
  Status resigned = tools::sign_manifest(outside, key_, config_.release_tag, config_.stage_tag);
  ASSERT_TRUE(resigned.ok());
  UpdateManifest forged = manifest("0.2.0");
  // The signature still covers 1000 bytes, so this copy reaches signature verification and fails
  // there.
  forged.bytes = 1001;  // no longer what was signed

  struct Case {
    std::string name;
    std::string body;         // latest.json as served
    std::string query;        // appended to the manifest URL
    std::size_t max_body;
    bool embedded_roots = false;
    std::string outer;
    std::string rendered;     // whole chain, where the texts are all ours; else empty
    std::chrono::milliseconds total{};  // the whole exchange's bound, when not the program's
    std::chrono::milliseconds read_timeout{};  // when not the fixture's
  };
  const std::string valid = *tools::manifest_json(manifest("0.2.0"));
  // A bound large enough for every case that is not about size.
  const std::size_t any = manifest_fetch_options(config_).max_body_bytes;
  // The outer message names the stage that failed: a failure before the response head counts as
  // the fetch, and one after it counts as parsing, because the body is parsed as it streams in. In
  // the "300 to 404" case, the 404 shows that the 300 was followed to the missing none.json.
  const Case cases[] = {
      {"not found", valid, "?status=404", any, false, "fetch update manifest", "fetch update manifest: HTTP status 404"},
      {"untrusted certificate", valid, "", any, true, "fetch update manifest",
       "fetch update manifest: SSL peer certificate or SSH remote key was not OK"},
      {"stall before the head", valid, "?stall_head=600", any, false, "fetch update manifest",
       "fetch update manifest: no data received within the read time-out", {}, 4s},
      {"stall after the head", valid, "?stall_at=10&stall=600", any, false, "parse update manifest JSON",
       "parse update manifest JSON: no data received within the read time-out", {}, 4s},
      {"dropped mid-body", valid, "?close_at=10", any, false, "parse update manifest JSON",
       "parse update manifest JSON: Transferred a partial file"},
      {"longer than the bound", valid, "", 100, false, "parse update manifest JSON",
       "parse update manifest JSON: update manifest larger than 100 bytes"},
      {"endless body", valid, "?endless=1", any, false, "parse update manifest JSON",
       "parse update manifest JSON: update manifest larger than " + std::to_string(any) + " bytes"},
      {"300 to 404", valid, "?redirect=/drops/vornell/none.json&redirect_status=300", any, false,
       "fetch update manifest", "fetch update manifest: HTTP status 404"},
      {"not JSON", "<html>maintenance</html>", "", any, false, "parse update manifest JSON", ""},
      {"no version", R"({"url":"x","sha256":"x","bytes":1,"signature":"x"})", "", any, false,
       "parse update manifest JSON", ""},
      {"URL outside the base", *tools::manifest_json(outside), "", any, false,
       "update URL outside allowed origin prefix", ""},
      {"bad signature", *tools::manifest_json(forged), "", any, false, "Ed25519 signature verification failed", ""},
      // Each byte inside the read time-out, the whole exchange past its bound.
      {"dripping head", valid, "?drip_head=0.3", any, false, "fetch update manifest",
       "fetch update manifest: exchange not finished within 2 s", 2s},
      {"dripping body", valid, "?drip=0.3", any, false, "fetch update manifest",
       "fetch update manifest: exchange not finished within 2 s", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.put("drops/vornell/latest.json", c.body);
    ManifestFetchOptions options = manifest_fetch_options(config_);
    options.manifest_url += c.query;
    options.max_body_bytes = c.max_body;
    // With the bundle cleared the fetch falls back to its built-in roots, which do not trust the
    // host's test CA.
    if (c.embedded_roots) options.https.ca_bundle_pem.clear();
    if (c.read_timeout.count() != 0) options.https.read_timeout = c.read_timeout;
    // The dripping cases set only total, so the read time-out stays 10 s while each byte arrives
    // within 0.3 s; only the 2 s bound on the whole exchange can end them.
    if (c.total.count() != 0) {
      options.https.total_timeout = c.total;
      // The program's read time-out, which a dripping host stays inside (the
      // head is seen a whole line at a time).
      options.https.read_timeout = 10s;
    }
    auto got = fetch_manifest(options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.outer);
    if (!c.rendered.empty()) {
      EXPECT_EQ(got.error().render(), c.rendered);
    }
  }
}

// The built-in values allow up to six seconds to connect and ten seconds without data, but sixty
// seconds for the whole exchange, and min_bytes is 0.
TEST(ManifestFetchOptionsTest, TheProgramBoundsTheWholeCheckToSixtySeconds) {
  const ManifestFetchOptions options = manifest_fetch_options(AppConfig::built_in());
  EXPECT_EQ(options.https.total_timeout, 60s);
  EXPECT_EQ(options.https.connect_timeout, 6s);
  EXPECT_EQ(options.https.read_timeout, 10s);
  EXPECT_EQ(options.https.min_bytes, 0u);
}

TEST_F(UpdateCheckTest, TheManifestIsReadAsItArrives) {
  // The host sends the first bytes, then holds the rest back for far longer
  // than the read time-out. A document those bytes already refuse fails on
  // them, not on the stalled transfer; a good beginning waits for the rest.
  const std::string valid = *tools::manifest_json(manifest("0.2.0"));
  struct Case {
    std::string name;
    std::string body;
    std::string query;
    std::string rendered;
  };
  // Each stall point lies just past the bytes that decide the case: "<html>" is six bytes, and the
  // duplicate key is reported at column 24, inside the first 40 bytes.
  const Case cases[] = {
      {"refused by its first byte", "<html>" + std::string(1000, ' ') + "</html>", "?stall_at=6&stall=600",
       "parse update manifest JSON: expected value at line 1 column 0"},
      {"duplicate key in the first piece", R"({"version":"1","version":"2")" + std::string(1000, ' '),
       "?stall_at=40&stall=600", "parse update manifest JSON: duplicate field `version` at line 1 column 24"},
      {"good beginning, then the stall", valid, "?stall_at=6&stall=600",
       "parse update manifest JSON: no data received within the read time-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.put("drops/vornell/latest.json", c.body);
    ManifestFetchOptions options = manifest_fetch_options(config_);
    options.manifest_url += c.query;
    // Long enough for the bytes before the stall on a busy machine.
    options.https.read_timeout = 4s;
    auto got = fetch_manifest(options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().render(), c.rendered);
  }

  // Dribbled in small pieces with short pauses, the whole document is read.
  publish(manifest("0.2.0"));
  ManifestFetchOptions options = manifest_fetch_options(config_);
  // Seven-byte pieces with 0.3 s pauses stay well inside the read time-out, so the stream parser
  // gets the whole document in parts.
  options.manifest_url += "?piece=7&stall_at=21&stall=0.3";
  auto got = fetch_manifest(options);
  ASSERT_TRUE(got.ok()) << got.error().render();
  EXPECT_EQ((*got)->version, "0.2.0");
}

TEST_F(UpdateCheckTest, AManualCheckShowsEachOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> published;  // version of latest.json; none: 404
    UpdateStatus status;
    std::vector<std::string> labels;
    bool pending_after;
  };
  // The 404 case still reports pending_after, because the earlier pending manifest is expected to
  // survive a failed check; the label goes back to the plain offer with the current version.
  const Case cases[] = {
      {"newer", "0.2.0", {UpdateStatusWord::available, std::nullopt},
       {"Checking for Updates\u2026", "Install Update v0.2.0 (Restart)"}, true},
      {"same version", "0.1.3", {UpdateStatusWord::idle, std::nullopt}, {"Checking for Updates\u2026", "Up to Date (v0.1.3)"}, false},
      {"host answers 404", std::nullopt, {UpdateStatusWord::error, "fetch update manifest"},
       {"Checking for Updates\u2026", "Check for Updates (v0.1.3)"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Removes the previous round's manifest, so a case with no published version gets a 404 from
    // the host.
    std::filesystem::remove(host_.root() / "drops/vornell/latest.json", ignored);
    if (c.published) publish(manifest(*c.published));
    auto sup = supervisor();
    item_ = std::make_shared<RecordingMenuItem>();
    *sup->update_menu_item.lock() = item_;
    // Preset pending manifest and progress let each case show what a manual check replaces, clears
    // or keeps.
    const UpdateManifest earlier = manifest("0.1.9");
    *sup->pending_update.lock() = earlier;  // from an earlier check
    *sup->update_progress.lock() = UpdateProgress{"downloading_app", 1, 2, 50};

    // The second argument marks the check as manual; only a manual check shows "Checking for
    // Updates…" first.
    check_for_updates(sup, true);
    wait_until_idle(sup);
    EXPECT_EQ(*sup->update_status.lock(), c.status);
    // Every outcome clears the old progress, the failed check included.
    EXPECT_EQ(*sup->update_progress.lock(), std::nullopt);
    EXPECT_EQ(item_->texts(), c.labels);
    if (!c.pending_after) {
      EXPECT_EQ(pending(sup), std::nullopt);
    } else if (c.published) {
      EXPECT_EQ(pending(sup)->version, *c.published);
    } else {
      EXPECT_EQ(pending(sup), earlier);  // a failed check leaves it alone
    }
  }
}

TEST_F(UpdateCheckTest, AnAutomaticCheckShowsOnlyANewerRelease) {
  struct Case {
    std::string name;
    std::optional<std::string> published;
    UpdateStatusWord status;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"newer", "0.2.0", UpdateStatusWord::available, {"Install Update v0.2.0 (Restart)"}},
      {"same version", "0.1.3", UpdateStatusWord::idle, {}},
      {"host answers 404", std::nullopt, UpdateStatusWord::idle, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove(host_.root() / "drops/vornell/latest.json", ignored);
    if (c.published) publish(manifest(*c.published));
    // Replaced before supervisor() so the new supervisor stores this recorder.
    item_ = std::make_shared<RecordingMenuItem>();
    auto sup = supervisor();
    check_for_updates(sup, false);
    wait_until_idle(sup);
    // An automatic check that fails keeps the status idle and sets no label, unlike the manual
    // case.
    EXPECT_EQ(*sup->update_status.lock(), (UpdateStatus{c.status, std::nullopt}));
    EXPECT_EQ(item_->texts(), c.labels);
  }
}

TEST_F(UpdateCheckTest, AFailedAutomaticCheckLeavesEverythingAsItWas) {
  auto sup = supervisor();
  const UpdateManifest earlier = manifest("0.1.9");
  *sup->pending_update.lock() = earlier;
  *sup->update_status.lock() = UpdateStatus{UpdateStatusWord::error, "earlier failure"};
  // Only the automatic path is silent on failure; the earlier error and pending manifest must both
  // survive.
  check_for_updates(sup, false);  // nothing is published: 404
  wait_until_idle(sup);
  EXPECT_EQ(*sup->update_status.lock(), (UpdateStatus{UpdateStatusWord::error, "earlier failure"}));
  EXPECT_EQ(pending(sup), earlier);
  EXPECT_TRUE(item_->texts().empty());
}

TEST_F(UpdateCheckTest, ACheckWhileAnotherCheckOrAnInstallRunsIsDropped) {
  publish(manifest("0.2.0"));
  auto sup = supervisor();
  // Holding this ticket keeps update_busy set, the same flag a running check takes.
  auto install = UpdateWorkerTicket::try_take(sup);  // an install runs
  ASSERT_TRUE(install.has_value());
  // Any worker started would hold its own copy of sup, so an unchanged count shows that none
  // exists.
  const long holders = sup.use_count();
  check_for_updates(sup, true);
  // A worker holds the supervisor until it has ended, and by then it has asked
  // the host: with neither, none was started.
  EXPECT_EQ(sup.use_count(), holders);
  EXPECT_TRUE(sup->update_busy.load());
  EXPECT_EQ(*sup->update_status.lock(), UpdateStatus{});
  EXPECT_TRUE(item_->texts().empty());
  EXPECT_TRUE(host_.requests().empty());

  install.reset();
  // This check takes update_busy at once, so the next call finds it taken and is dropped; one
  // request reaches the host.
  check_for_updates(sup, true);
  check_for_updates(sup, true);  // the first is still on its way to the host
  wait_until_idle(sup);
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(item_->texts(),
            (std::vector<std::string>{"Checking for Updates\u2026", "Install Update v0.2.0 (Restart)"}));
}

TEST_F(UpdateCheckTest, InTheVersionedLayoutAStageBundleGoesToStagingInsteadOfBeingOffered) {
  publish(manifest("0.2.0", true));
  // The versioned layout, with a stage bundle in the manifest, sends the update to staging, so the
  // "available" status and the install label must not appear.
  auto sup = supervisor(true);
  check_for_updates(sup, true);
  wait_until_idle(sup);
  ASSERT_TRUE(pending(sup).has_value());
  EXPECT_TRUE(pending(sup)->stage.has_value());
  EXPECT_NE(sup->update_status.lock()->status, UpdateStatusWord::available);
  for (const auto& text : item_->texts()) EXPECT_NE(text, "Install Update v0.2.0 (Restart)");

  // Outside it, the same manifest is offered for a restart into the full installer.
  item_ = std::make_shared<RecordingMenuItem>();
  // The same published manifest, but without the versioned layout, so it is offered for a restart.
  auto plain = supervisor(false);
  check_for_updates(plain, true);
  wait_until_idle(plain);
  EXPECT_EQ(plain->update_status.lock()->status, UpdateStatusWord::available);
  EXPECT_EQ(item_->texts().back(), "Install Update v0.2.0 (Restart)");
}

TEST_F(UpdateCheckTest, TheStartUpThreadChecksOnceUnlessTheProgramIsStopping) {
  publish(manifest("0.2.0"));
  auto stopping = supervisor();
  // With stopping set, auto_check_thread must return without taking update_busy or contacting the
  // host.
  stopping->stopping.store(true);
  auto_check_thread(stopping);
  EXPECT_FALSE(stopping->update_busy.load());
  EXPECT_TRUE(host_.requests().empty());

  auto running = supervisor();
  // wait_until_idle only means something here if the check has taken update_busy or already
  // finished by the time this call returns; otherwise it would pass at once.
  auto_check_thread(running);
  wait_until_idle(running);
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(running->update_status.lock()->status, UpdateStatusWord::available);
}

}  // namespace
}  // namespace vornell
