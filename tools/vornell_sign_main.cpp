// vornell-sign: writes a signed latest.json for a release.
//
//   vornell-sign --key release-key.pem --version 0.2.0
//                --installer Vornell-020-Setup --installer-url https://.../Vornell-020-Setup
//                [--notes TEXT | --notes-file FILE]
//                [--app app.zip --app-url URL --runtime runtime.zip --runtime-url URL
//                 --runtime-id runtime-0123456789ab]
//                [--public-key HEX] [--base-url URL] [--release-tag TEXT] [--stage-tag TEXT]
//                [--out latest.json]
//   vornell-sign --key release-key.pem --print-public-key
//   vornell-sign --help
//
// Digests and sizes are computed from the files. Nothing is written unless
// the program would take the release: the signing key must be the update key
// the program trusts, a base URL given must be one configure would take,
// every URL must lie under the base URL, the bundles must
// unpack as staging unpacks them and hold what it requires, and the signed
// manifest must pass the program's verifier. The key, base URL and tags
// default to the values built into the program; tags are given without their
// line feed.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "bundle_check.h"
#include "core/build_config.h"
#include "core/update_base_url.h"
#include "release_signing.h"
#include "support/file_read.h"
#include "support/hex_text.h"
#include "update/manifest_verification.h"

namespace {

using vornell::Error;
using vornell::Result;

// Printed to standard error when no arguments are given, and to standard output for --help.
constexpr const char* kUsage =
    "usage: vornell-sign --key KEY.pem --version V --installer FILE --installer-url URL\n"
    "                    [--notes TEXT | --notes-file FILE]\n"
    "                    [--app FILE --app-url URL --runtime FILE --runtime-url URL --runtime-id ID]\n"
    "                    [--public-key HEX] [--base-url URL] [--release-tag TEXT] [--stage-tag TEXT]\n"
    "                    [--out FILE]\n"
    "       vornell-sign --key KEY.pem --print-public-key\n"
    "       vornell-sign --help\n"
    "\n"
    "--public-key names the update-signing public key of the build the release is\n"
    "for (default: this build's); the signing key must be its private half.\n"
    "--base-url names that build's update base URL (default: this build's): an\n"
    "https:// URL ending in a slash, as configure takes it.\n";

// Each option listed here takes the next argument as its value. --print-public-key is the only
// flag without a value and is handled apart.
const char* const kValueOptions[] = {
    "--key",     "--version", "--installer",   "--installer-url", "--notes",      "--notes-file",
    "--app",     "--app-url", "--runtime",     "--runtime-url",   "--runtime-id", "--base-url",
    "--release-tag", "--stage-tag", "--out", "--public-key"};

// Stores each option's value once. An unknown name, a value missing at the end, or a repeated
// option fails the whole parse. The word after a value option is taken as its value even if it
// starts with "--". print_key is returned through the reference because the flag has no entry in
// the map. Example: "--key a.pem --key b.pem" fails with "option --key given twice".
Result<std::map<std::string, std::string>> parse_args(int argc, char** argv, bool& print_key) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--print-public-key") {
      print_key = true;
      continue;
    }
    bool known = false;
    for (const char* option : kValueOptions) known = known || name == option;
    if (!known) return Error("unknown option " + name);
    if (i + 1 >= argc) return Error("option " + name + " needs a value");
    if (!values.emplace(name, argv[++i]).second) return Error("option " + name + " given twice");
  }
  return values;
}

Result<std::string> read_text_file(const std::string& path) {
  return vornell::read_file_bytes(path);
}

// Whether hex, in either case, is the public half of key.
Result<bool> is_public_half(const vornell::tools::ReleaseSigningKey& key, const std::string& hex) {
  auto bytes = vornell::decode_hex(hex);
  if (!bytes) return std::move(bytes).error().context("decode pubkey hex");
  const auto own = key.public_key();
  // A decoded length other than 32 gives false, not an error. The size test comes first, so
  // std::equal never reads past a shorter buffer.
  return bytes->size() == own.size() && std::equal(own.begin(), own.end(), bytes->begin());
}

// Returns the text to output: the public key line for --print-public-key, otherwise the manifest
// JSON. The first failing check ends the run. Checks go in this order: key, trusted public key,
// required options, notes, installer digest, stage options, base URL, URL prefixes, then bundles.
// Signing comes after all of them, and verification after signing.
Result<std::string> run(int argc, char** argv) {
  bool print_key = false;
  auto args_result = parse_args(argc, argv, print_key);
  if (!args_result) return std::move(args_result).error();
  auto& args = *args_result;
  // need reads args[name] only after has(name) is true, so operator[] never inserts a missing
  // option.
  auto has = [&](const char* name) { return args.count(name) != 0; };
  auto need = [&](const char* name) -> Result<std::string> {
    if (!has(name)) return Error(std::string("missing option ") + name);
    return args[name];
  };

  auto key_path = need("--key");
  if (!key_path) return std::move(key_path).error();
  auto pem = read_text_file(*key_path);
  if (!pem) return std::move(pem).error().context("read " + *key_path);
  auto key = vornell::tools::ReleaseSigningKey::from_pem(*pem);
  if (!key) return std::move(key).error().context("read signing key " + *key_path);
  // With --print-public-key, run returns as soon as the key has been read, so no other option is
  // required or checked.
  if (print_key) return key->public_key_hex() + "\n";

  // The default is the key built into this program, so signing a release for another build needs
  // --public-key.
  const std::string trusted_key =
      has("--public-key") ? args["--public-key"] : std::string(vornell::build::kUpdatePublicKeyHex);
  if (auto same = is_public_half(*key, trusted_key); !same) {
    return std::move(same).error().context("--public-key " + trusted_key);
  } else if (!*same) {
    return Error("the signing key's public half " + key->public_key_hex() + " is not the update-signing public key " +
                 trusted_key + " that the program trusts");
  }

  vornell::UpdateManifest manifest;
  auto version = need("--version");
  auto installer = need("--installer");
  auto installer_url = need("--installer-url");
  // All three are looked up first. The first missing one, in this order, is the one reported.
  for (auto* r : {&version, &installer, &installer_url}) {
    if (!*r) return std::move(*r).error();
  }
  manifest.version = *version;
  manifest.url = *installer_url;
  if (has("--notes") && has("--notes-file")) return Error("give --notes or --notes-file, not both");
  if (has("--notes")) manifest.notes = args["--notes"];
  if (has("--notes-file")) {
    auto notes = read_text_file(args["--notes-file"]);
    if (!notes) return std::move(notes).error().context("read " + args["--notes-file"]);
    manifest.notes = std::move(*notes);
  }
  // The installer's digest and size are computed from the file itself. No option can set them.
  auto facts = vornell::tools::describe_artifact(*installer);
  if (!facts) return std::move(facts).error();
  manifest.sha256 = facts->sha256_hex;
  manifest.bytes = facts->bytes;

  const char* const stage_options[] = {"--app", "--app-url", "--runtime", "--runtime-url", "--runtime-id"};
  int stage_given = 0;
  for (const char* option : stage_options) stage_given += has(option) ? 1 : 0;
  // The five stage options go together. A count of 0 gives a manifest without a stage, and 5 gives
  // one with a stage. Giving only --app and --app-url counts 2 and fails.
  if (stage_given != 0 && stage_given != 5) {
    return Error("a stage bundle needs all of --app, --app-url, --runtime, --runtime-url, --runtime-id");
  }
  if (stage_given == 5) {
    vornell::StageBundle stage;
    auto app = vornell::tools::describe_artifact(args["--app"]);
    if (!app) return std::move(app).error();
    auto runtime = vornell::tools::describe_artifact(args["--runtime"]);
    if (!runtime) return std::move(runtime).error();
    stage.app_url = args["--app-url"];
    stage.app_sha256 = app->sha256_hex;
    stage.app_bytes = app->bytes;
    stage.runtime_id = args["--runtime-id"];
    stage.runtime_url = args["--runtime-url"];
    stage.runtime_sha256 = runtime->sha256_hex;
    stage.runtime_bytes = runtime->bytes;
    manifest.stage = std::move(stage);
  }

  vornell::UpdateTrust trust;
  trust.update_base_url = has("--base-url") ? args["--base-url"] : std::string(vornell::build::kUpdateBaseUrl);
  // The base URL must pass the rule configure applies before any artifact URL is compared with it.
  if (!vornell::is_valid_update_base_url(trust.update_base_url)) {
    return Error("--base-url " + trust.update_base_url + " must be " + std::string(vornell::kUpdateBaseUrlRule));
  }
  trust.public_key_hex = trusted_key;
  // The verifier names no URL and no prefix; a publisher needs both.
  for (const char* option : {"--installer-url", "--app-url", "--runtime-url"}) {
    // --installer-url is always present at this point. The two stage URLs are tested only when
    // given.
    if (has(option) && !vornell::has_allowed_prefix(args[option], trust.update_base_url)) {
      return Error(std::string(option) + " " + args[option] + " is outside allowed origin prefix " +
                   trust.update_base_url);
    }
  }
  if (manifest.stage) {
    using vornell::tools::BundleKind;
    // The runtime is checked before the app, so when both bundles fail, the runtime's error is the
    // one reported.
    if (auto s = vornell::tools::check_bundle(args["--runtime"], BundleKind::runtime); !s) return std::move(s).error();
    if (auto s = vornell::tools::check_bundle(args["--app"], BundleKind::app); !s) return std::move(s).error();
  }
  // Tags from the command line get a line feed appended, the same form as the built-in tags,
  // before they reach the signer and the verifier.
  trust.release_tag = has("--release-tag") ? args["--release-tag"] + "\n" : std::string(vornell::build::kReleaseTag);
  trust.stage_tag = has("--stage-tag") ? args["--stage-tag"] + "\n" : std::string(vornell::build::kStageTag);

  if (auto s = vornell::tools::sign_manifest(manifest, *key, trust.release_tag, trust.stage_tag); !s) {
    return std::move(s).error();
  }
  // The manifest is checked by the program's own verifier, with the same trust values used for
  // signing. A manifest it refuses is never printed or written.
  if (auto s = vornell::verify_manifest(manifest, trust); !s) {
    return std::move(s).error().context("the signed manifest would be refused");
  }
  return vornell::tools::manifest_json(manifest);
}

}  // namespace

// No arguments prints the usage and exits with 2. --help or -h anywhere takes precedence over all
// other arguments, even invalid ones, and exits with 0 only if standard output flushes.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return std::cout.flush() ? 0 : 1;
    }
  }
  auto output = run(argc, argv);
  if (!output) {
    std::cerr << "vornell-sign: " << output.error().render() << "\n";
    return 1;
  }
  bool print_key = false;
  // Parses a second time only to find --out. run has already returned an error for any argument
  // list that this parse would reject.
  const auto args = parse_args(argc, argv, print_key);  // succeeded inside run()
  const auto out = args->find("--out");
  const std::string out_path = out == args->end() ? std::string() : out->second;
  // An empty --out value behaves like no --out: the text goes to standard output.
  if (out_path.empty()) {
    std::cout << *output;
    return std::cout.good() ? 0 : 1;
  }
  // The file is opened only after run succeeded, so a refused release leaves an existing file as
  // it was. Closing before the state test means write errors that surface at flush are also
  // caught.
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << *output;
  file.close();
  if (!file) {
    std::cerr << "vornell-sign: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
