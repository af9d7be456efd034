/*
 * Tests parsing, rendering and file handling of launcher settings. parse_settings accepts exactly
 * one JSON object, types the four known keys strictly, and keeps every other key in other_keys.
 * render_settings writes the known keys in a fixed order and the other keys sorted after them.
 * load_settings falls back to defaults whenever the file does not read. save_settings merges a
 * record into the existing file through a temporary file named settings.json.tmp and replaces
 * anything that is not a readable settings file. remove_leftover_settings_temporary deletes a
 * stale temporary only when it is a regular file of the current user.
 */
#include "core/settings_store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "named_pipe_wait.h"
#include "test_files.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScratchDir;
using testing::finishes_without_blocking;
using testing::read_file;
using testing::write_file;

// The default record, which renders with close_to_tray true, persist_logs false and both texts
// null.
const LauncherSettings kDefaults{};

// Starts from a default record and applies one change, so each case lists only the fields it
// differs in.
LauncherSettings with(std::function<void(LauncherSettings&)> change) {
  LauncherSettings s;
  change(s);
  return s;
}

// Builds depth opening brackets then depth closing ones, for example nested(2) gives "[[]]", which
// nests that many arrays.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ParseSettingsTest, AcceptsOneObjectWithTypedKnownKeys) {
  struct Case {
    std::string name;
    std::string text;
    LauncherSettings expected;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", kDefaults},
      {"white space around", " \t\r\n{ }\n\r\t ", kDefaults},
      {"all known keys",
       R"({"close_to_tray": false, "persist_logs": true, "wow_dir": "C:\\Games\\WoW", "last_seen_version": "0.1.2"})",
       with([](auto& s) {
         s.close_to_tray = false;
         s.persist_logs = true;
         s.wow_dir = "C:\\Games\\WoW";
         s.last_seen_version = "0.1.2";
       })},
      {"key order does not matter",
       R"({"last_seen_version": "x", "persist_logs": true, "close_to_tray": true})",
       with([](auto& s) {
         s.persist_logs = true;
         s.last_seen_version = "x";
       })},
      {"null texts are absent", R"({"wow_dir": null, "last_seen_version": null})", kDefaults},
      {"texts are not trimmed", R"({"wow_dir": " /games \n"})",
       with([](auto& s) { s.wow_dir = " /games \n"; })},
      {"escaped key names are the known keys", R"({"close_to_tr\u0061y": false})",
       with([](auto& s) { s.close_to_tray = false; })},
      {"keys are case-sensitive", R"({"Close_To_Tray": "no"})",
       with([](auto& s) { s.other_keys["Close_To_Tray"] = "no"; })},
      {"other keys keep any value",
       R"({"z": [1, -2, 2.5, "s", null, true, {}, []], "a": {"b": 1, "a": {"c": null}}})",
       with([](auto& s) {
         s.other_keys["z"] = json::array({1, -2, 2.5, "s", nullptr, true, json::object(), json::array()});
         s.other_keys["a"] = json{{"a", json{{"c", nullptr}}}, {"b", 1}};
       })},
      {"the last occurrence of another key wins", R"({"x": 1, "y": true, "x": 2})",
       with([](auto& s) {
         s.other_keys["x"] = 2;
         s.other_keys["y"] = true;
       })},
      {"a later scalar replaces an earlier object", R"({"x": {"a": [1]}, "x": 3})",
       with([](auto& s) { s.other_keys["x"] = 3; })},
      {"nested duplicates: the last wins", R"({"x": {"a": 1, "a": [2]}})",
       with([](auto& s) { s.other_keys["x"] = json{{"a", json::array({2})}}; })},
      {"64-bit integers and doubles",
       R"({"u": 18446744073709551615, "i": -9223372036854775808, "big": 18446744073709551616})",
       with([](auto& s) {
         // The largest unsigned 64-bit value stays an integer, while one more than it no longer
         // fits and is read as a double.
         s.other_keys["u"] = std::uint64_t{18446744073709551615u};
         s.other_keys["i"] = std::int64_t{INT64_MIN};
         s.other_keys["big"] = 18446744073709551616.0;
       })},
      {"127 levels", R"({"deep": )" + nested(126) + "}",
       with([](auto& s) {
         json v = json::array();
         for (int i = 1; i < 126; ++i) v = json::array({v});
         s.other_keys["deep"] = v;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_settings(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
  // Integers keep their signedness as the library stores them.
  auto parsed = parse_settings(R"({"u": 1, "i": -1})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->other_keys.at("u").is_number_unsigned());
  EXPECT_TRUE(parsed->other_keys.at("i").is_number_integer());
  EXPECT_FALSE(parsed->other_keys.at("i").is_number_unsigned());
}

// Any fault anywhere, even after valid content, rejects the whole text, never a partial record.
TEST(ParseSettingsTest, RefusesTheWholeDocumentOnAnyBrokenRule) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"only white space", " \n\t\r "},
      {"array", "[]"},
      {"null", "null"},
      {"string", R"("close_to_tray")"},
      {"number", "1"},
      {"bool", "true"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"second object", "{}{}"},
      {"text after the object", "{} x"},
      {"form feed after", "{}\f"},
      {"vertical tab before", "\v{}"},
      {"no-break space after", "{}\xC2\xA0"},
      {"NUL after", std::string("{}\0", 3)},
      {"NUL then text after", std::string("{}\0 {\"x\": 1}", 12)},
      {"comment", "{} // note"},
      {"block comment", "/* note */ {}"},
      {"trailing comma", R"({"x": 1,})"},
      {"single quotes", "{'x': 1}"},
      {"unterminated", R"({"x": 1)"},
      {"bare word", R"({"x": NaN})"},
      {"number beyond a double", R"({"x": [1e400]})"},
      {"negative number beyond a double", R"({"x": -1e400})"},
      {"leading zero", R"({"x": 01})"},
      {"raw control character in a string", "{\"x\": \"a\tb\"}"},
      {"lone surrogate", R"({"x": "\ud800"})"},
      {"close_to_tray as a string", R"({"close_to_tray": "false"})"},
      {"close_to_tray as null", R"({"close_to_tray": null})"},
      {"persist_logs as a number", R"({"persist_logs": 1})"},
      {"persist_logs as an array", R"({"persist_logs": [true]})"},
      {"wow_dir as a number", R"({"wow_dir": 5})"},
      {"wow_dir as a bool", R"({"wow_dir": true})"},
      {"wow_dir as an array", R"({"wow_dir": ["a"]})"},
      {"last_seen_version as an object", R"({"last_seen_version": {"v": "0.1.3"}})"},
      {"close_to_tray twice with equal values", R"({"close_to_tray": true, "close_to_tray": true})"},
      {"wow_dir twice, once null", R"({"wow_dir": null, "wow_dir": "x"})"},
      {"last_seen_version twice, escaped", R"({"last_seen_version": "a", "last_seen_versio\u006e": "a"})"},
      {"known key refused after valid other keys", R"({"a": {"b": [1, 2]}, "persist_logs": "yes"})"},
      {"128 levels of arrays", R"({"deep": )" + nested(127) + "}"},
      {"128 levels of objects", [] {
         std::string t;
         for (int i = 0; i < 128; ++i) t += "{\"k\":";
         t += "1";
         t += std::string(128, '}');
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_settings(c.text), std::nullopt);
  }
}

TEST(ParseSettingsTest, SurvivesVeryDeepInput) {
  // Far past the limit: refused, without exhausting the stack.
  const std::string deep = "{\"x\":" + std::string(1'000'000, '[') + "}";
  EXPECT_EQ(parse_settings(deep), std::nullopt);
}

// The output has two-space indentation and no trailing newline, and the saved-file expectations
// below depend on these exact bytes.
TEST(RenderSettingsTest, WritesTheFileFormByteForByte) {
  struct Case {
    std::string name;
    LauncherSettings settings;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"defaults", kDefaults,
       "{\n"
       "  \"close_to_tray\": true,\n"
       "  \"persist_logs\": false,\n"
       "  \"wow_dir\": null,\n"
       "  \"last_seen_version\": null\n"
       "}"},
      {"known texts, escaped and UTF-8",
       with([](auto& s) {
         s.close_to_tray = false;
         s.persist_logs = true;
         s.wow_dir = "C:\\Games\\\"WoW\"\x01";
         s.last_seen_version = "0.1.3\xE2\x80\xA6";
       }),
       "{\n"
       "  \"close_to_tray\": false,\n"
       "  \"persist_logs\": true,\n"
       "  \"wow_dir\": \"C:\\\\Games\\\\\\\"WoW\\\"\\u0001\",\n"
       "  \"last_seen_version\": \"0.1.3\xE2\x80\xA6\"\n"
       "}"},
      {"other keys after the known ones, nested and sorted",
       with([](auto& s) {
         s.other_keys["zeta"] = 0.1;
         s.other_keys["alpha"] = json{{"b", 1}, {"a", json{{"y", json::array()}, {"x", json::object()}}}};
         s.other_keys["list"] = json::array({std::uint64_t{18446744073709551615u}, -5, 1e300, "t", nullptr});
         s.other_keys["B"] = false;
       }),
       "{\n"
       "  \"close_to_tray\": true,\n"
       "  \"persist_logs\": false,\n"
       "  \"wow_dir\": null,\n"
       "  \"last_seen_version\": null,\n"
       "  \"B\": false,\n"
       "  \"alpha\": {\n"
       "    \"a\": {\n"
       "      \"x\": {},\n"
       "      \"y\": []\n"
       "    },\n"
       "    \"b\": 1\n"
       "  },\n"
       "  \"list\": [\n"
       "    18446744073709551615,\n"
       "    -5,\n"
       "    1e+300,\n"
       "    \"t\",\n"
       "    null\n"
       "  ],\n"
       "  \"zeta\": 0.1\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_settings(c.settings), c.expected);
  }
}

// A string that is not valid UTF-8, whether a known text, an other key's name or a string deep in
// an array, makes the whole render fail instead of writing a damaged file.
TEST(RenderSettingsTest, RefusesTextsThatAreNotUtf8) {
  EXPECT_EQ(render_settings(with([](auto& s) { s.wow_dir = "\xff"; })), std::nullopt);
  EXPECT_EQ(render_settings(with([](auto& s) { s.other_keys["\xff"] = 1; })), std::nullopt);
  EXPECT_EQ(render_settings(with([](auto& s) { s.other_keys["k"] = json::array({"\xc3"}); })),
            std::nullopt);
}

// The text mixes escapes, float edge cases, an empty key and unsorted keys; parsing the rendered
// form must give an equal record, and rendering again must give the same bytes.
TEST(RenderSettingsTest, ReadsBackToTheSameRecord) {
  const std::string text =
      R"({"wow_dir": "G:/Wo\u0057 \u2026\n", "n": [0.30000000000000004, 1e-7, -0.0, 123456789012345678],)"
      R"( "o": {"\u00e9": {"": ""}}, "close_to_tray": false})";
  auto first = parse_settings(text);
  ASSERT_TRUE(first);
  auto written = render_settings(*first);
  ASSERT_TRUE(written);
  EXPECT_EQ(parse_settings(*written), first);
  EXPECT_EQ(render_settings(*parse_settings(*written)), written);
}

class SettingsFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return scratch_.path() / "settings.json"; }
  LauncherPaths paths() const {
    LauncherPaths p;
    p.data_dir = scratch_.path();
    return p;
  }
  ScratchDir scratch_;
};

// A missing file, bytes that are not UTF-8, a text the reader refuses and a folder in the file's
// place all load as defaults.
TEST_F(SettingsFileTest, LoadGivesDefaultsForFilesThatDoNotRead) {
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // none: no file
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"not UTF-8", std::string("{\"x\": \"\xff\", \"close_to_tray\": false}")},
      {"refused by the reader", std::string(R"({"close_to_tray": false, "persist_logs": 1})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.contents) write_file(file(), *c.contents);
    EXPECT_EQ(load_settings(file()), kDefaults);
  }
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load_settings(file()), kDefaults);
}

// Per the cases, the record's flags always replace the file's, its texts replace the file's only
// when set, and other keys come only from the file; the record's own other_keys are ignored.
TEST_F(SettingsFileTest, SaveMergesTheGivenRecordIntoTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no file
    LauncherSettings given;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"first save creates the file", std::nullopt,
       with([](auto& s) { s.last_seen_version = "0.1.3"; }),
       "{\n  \"close_to_tray\": true,\n  \"persist_logs\": false,\n  \"wow_dir\": null,\n"
       "  \"last_seen_version\": \"0.1.3\"\n}"},
      {"absent texts keep the file's, the flags are always taken",
       R"({"wow_dir": "/games/wow", "last_seen_version": "0.1.2", "close_to_tray": false, "persist_logs": true})",
       with([](auto& s) { s.persist_logs = false; }),
       "{\n  \"close_to_tray\": true,\n  \"persist_logs\": false,\n  \"wow_dir\": \"/games/wow\",\n"
       "  \"last_seen_version\": \"0.1.2\"\n}"},
      {"present texts replace the file's",
       R"({"wow_dir": "/old", "last_seen_version": "0.1.2"})",
       with([](auto& s) {
         s.wow_dir = "/new";
         s.last_seen_version = "0.1.3";
       }),
       "{\n  \"close_to_tray\": true,\n  \"persist_logs\": false,\n  \"wow_dir\": \"/new\",\n"
       "  \"last_seen_version\": \"0.1.3\"\n}"},
      {"a null wow_dir is written as null", R"({"wow_dir": null})", kDefaults,
       "{\n  \"close_to_tray\": true,\n  \"persist_logs\": false,\n  \"wow_dir\": null,\n"
       "  \"last_seen_version\": null\n}"},
      {"other keys come from the file, not from the record",
       R"({"zeta": 7, "alpha": {"b": 1, "a": 2}, "dup": 1, "dup": 2})",
       with([](auto& s) { s.other_keys["injected"] = true; }),
       "{\n  \"close_to_tray\": true,\n  \"persist_logs\": false,\n  \"wow_dir\": null,\n"
       "  \"last_seen_version\": null,\n  \"alpha\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n"
       "  \"dup\": 2,\n  \"zeta\": 7\n}"},
      {"an unreadable file is replaced by the known keys",
       R"({"keep": 1, "close_to_tray": 0})",
       with([](auto& s) { s.close_to_tray = false; }),
       "{\n  \"close_to_tray\": false,\n  \"persist_logs\": false,\n  \"wow_dir\": null,\n"
       "  \"last_seen_version\": null\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.before) write_file(file(), *c.before);
    save_settings(paths(), c.given);
    EXPECT_EQ(read_file(file()), c.after);
    // Each save must clean up its temporary file, whether it created the file or changed it.
    EXPECT_FALSE(fs::exists(scratch_.path() / "settings.json.tmp"));
  }
}

// The save must keep the file's permission bits and, when settings.json is a link to a valid
// settings file, rewrite the target and keep the link.
TEST_F(SettingsFileTest, SaveRewritesTheFileWhereItIsAndAsItIs) {
  const fs::path elsewhere = scratch_.path() / "dotfiles" / "vornell.json";
  const std::string saved =
      "{\n  \"close_to_tray\": false,\n  \"persist_logs\": false,\n  \"wow_dir\": \"/games\",\n"
      "  \"last_seen_version\": null\n}";
  struct Case {
    std::string name;
    bool linked;  // settings.json is a link to a file elsewhere
    fs::perms mode;
  };
  const std::vector<Case> cases = {
      {"a locked-down file keeps its mode", false, fs::perms::owner_read | fs::perms::owner_write},
      {"an open file keeps its mode", false, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read},
      {"a link stays a link and its file is rewritten", true, fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    fs::remove(elsewhere);
    const fs::path real = c.linked ? elsewhere : file();
    write_file(real, R"({"wow_dir": "/games"})");
    fs::permissions(real, c.mode);
    if (c.linked) fs::create_symlink(elsewhere, file());

    save_settings(paths(), with([](auto& s) { s.close_to_tray = false; }));

    EXPECT_EQ(read_file(real), saved);
    EXPECT_EQ(fs::status(real).permissions(), c.mode);
    EXPECT_EQ(fs::is_symlink(file()), c.linked);
    EXPECT_FALSE(fs::exists(scratch_.path() / "settings.json.tmp"));
    // No temporary file may be left beside the link or beside its target.
    EXPECT_FALSE(fs::exists(elsewhere.parent_path() / "vornell.json.tmp"));
  }
}

// The save must not recreate a deleted data folder.
TEST_F(SettingsFileTest, SaveIntoARemovedFolderWritesNothing) {
  LauncherPaths gone = paths();
  gone.data_dir = scratch_.path() / "removed";
  fs::create_directory(gone.data_dir);
  fs::remove(gone.data_dir);
  save_settings(gone, with([](auto& s) { s.last_seen_version = "0.1.3"; }));
  EXPECT_FALSE(fs::exists(gone.data_dir));
}

TEST_F(SettingsFileTest, SaveThatFailsHalfwayKeepsTheOldFile) {
  // A file larger than what the process may write: the new text fails part way.
  std::string big = R"({"wow_dir": "/games", "blob": ")" + std::string(64 * 1024, 'x') + R"("})";
  write_file(file(), big);

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
  // process.
  const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  save_settings(paths(), with([](auto& s) { s.close_to_tray = false; }));

  // The limit and the handler are restored before checking, so the checks and later tests can
  // write freely.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, saved_handler);

  // The failed save leaves the old file unchanged, byte for byte, and removes its partial
  // temporary.
  EXPECT_EQ(read_file(file()), big);
  EXPECT_FALSE(fs::exists(scratch_.path() / "settings.json.tmp"));
}

TEST_F(SettingsFileTest, KeysAddedByAnotherProgramSurviveLaterSaves) {
  save_settings(paths(), with([](auto& s) { s.last_seen_version = "0.1.3"; }));
  // Another program adds a key while we run.
  auto text = read_file(file());
  // Index 1 is just after the opening brace, so the added key becomes the first member of a
  // still-valid object.
  text.insert(1, "\"stack_theme\": \"dark\",");
  write_file(file(), text);
  // Because save merges other keys from the file on disk, the key added in between survives this
  // save.
  save_settings(paths(), with([](auto& s) { s.persist_logs = true; }));
  auto loaded = load_settings(file());
  EXPECT_EQ(loaded, with([](auto& s) {
              s.persist_logs = true;
              s.last_seen_version = "0.1.3";
              s.other_keys["stack_theme"] = "dark";
            }));
}

const std::string kFirstSave =
    "{\n  \"close_to_tray\": false,\n  \"persist_logs\": false,\n  \"wow_dir\": null,\n"
    "  \"last_seen_version\": null\n}";

// Neither loading nor saving may hang on a named pipe, whether settings.json is the pipe itself or
// a link to one.
TEST_F(SettingsFileTest, ANamedPipeReadsAsDefaultsAndIsReplacedBySaving) {
  struct Case {
    std::string name;
    bool linked;  // settings.json is a link to the pipe
  };
  const std::vector<Case> cases = {{"the pipe itself", false}, {"a link to a pipe", true}};
  const fs::path fifo = scratch_.path() / "pipe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (c.linked) fs::create_symlink(fifo, file());
    else fs::rename(fifo, file());
    const fs::path pipe_path = c.linked ? fifo : file();

    // Starts from a non-default value, so the equality with defaults proves that load returned and
    // assigned a result.
    LauncherSettings loaded = with([](auto& s) { s.persist_logs = true; });
    EXPECT_TRUE(finishes_without_blocking([&] { loaded = load_settings(file()); }, {pipe_path}));
    EXPECT_EQ(loaded, kDefaults);

    EXPECT_TRUE(finishes_without_blocking(
        [&] { save_settings(paths(), with([](auto& s) { s.close_to_tray = false; })); }, {pipe_path}));
    // What does not read is replaced; a link to it is replaced itself.
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(read_file(file()), kFirstSave);
    if (c.linked) {
      EXPECT_TRUE(fs::is_fifo(fifo));
    }
  }
}

// A pipe left at the temporary name must not stall the save, and it is gone once the save is done.
TEST_F(SettingsFileTest, APipeLeftUnderTheTemporaryNameDoesNotBlockTheSave) {
  const fs::path temporary = scratch_.path() / "settings.json.tmp";
  ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
  EXPECT_TRUE(finishes_without_blocking(
      [&] { save_settings(paths(), with([](auto& s) { s.close_to_tray = false; })); }, {temporary}));
  EXPECT_EQ(read_file(file()), kFirstSave);
  EXPECT_FALSE(fs::exists(temporary));
}

// When a link points to something that is not a readable settings object, the save replaces the
// link with a regular file and leaves the target unchanged; a dangling link does not bring its
// target into existence.
TEST_F(SettingsFileTest, ALinkToAnythingButSettingsIsReplacedAndItsTargetKept) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  struct Case {
    std::string name;
    std::optional<std::string> target;  // none: a dangling link
  };
  const std::vector<Case> cases = {
      {"a copy of the password file", read_file("/etc/passwd")},
      {"JSON that is not a settings object", std::string("[1, 2, 3]")},
      {"settings refused by the reader", std::string(R"({"close_to_tray": "no"})")},
      {"a dangling link", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    fs::remove(elsewhere);
    if (c.target) write_file(elsewhere, *c.target);
    fs::create_symlink(elsewhere, file());

    save_settings(paths(), with([](auto& s) { s.close_to_tray = false; }));

    EXPECT_FALSE(fs::is_symlink(file()));
    // The new file equals a first save with nothing merged, so no content is taken from the old
    // link target.
    EXPECT_EQ(read_file(file()), kFirstSave);
    if (c.target) {
      EXPECT_EQ(read_file(elsewhere), *c.target);
    } else {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
  }
}

// Only a regular file owned by the current user is deleted; links, folders, pipes and other users'
// files stay, and a link's target is never touched.
TEST_F(SettingsFileTest, ALeftoverTemporaryIsRemovedOnlyWhenItIsARegularFileOfOurs) {
  const fs::path temporary = scratch_.path() / "settings.json.tmp";
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  const std::string elsewhere_text = "not ours to remove\n";
  enum class Kind { our_file, link_to_a_file, dangling_link, folder, named_pipe, someone_elses_file };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {"a half-written save of ours", Kind::our_file, true},
      {"a link to another file", Kind::link_to_a_file, false},
      {"a dangling link", Kind::dangling_link, false},
      {"a folder", Kind::folder, false},
      {"a named pipe", Kind::named_pipe, false},
      {"a file of another user", Kind::someone_elses_file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temporary);
    fs::remove(elsewhere);
    write_file(elsewhere, elsewhere_text);
    switch (c.kind) {
      case Kind::our_file: write_file(temporary, R"({"close_to_tray": fa)"); break;
      case Kind::link_to_a_file: fs::create_symlink(elsewhere, temporary); break;
      case Kind::dangling_link: fs::create_symlink(scratch_.path() / "nothing", temporary); break;
      case Kind::folder: fs::create_directory(temporary); break;
      case Kind::named_pipe: ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); break;
      case Kind::someone_elses_file:
        // Only root can give a file away.
        if (::geteuid() != 0) continue;
        write_file(temporary, "{}");
        ASSERT_EQ(::chown(temporary.c_str(), 65534, 65534), 0);
        break;
    }

    EXPECT_TRUE(finishes_without_blocking([&] { remove_leftover_settings_temporary(paths()); }, {temporary}));

    // symlink_status is used so that a dangling link that was kept still counts as existing.
    EXPECT_EQ(fs::exists(fs::symlink_status(temporary)), !c.removed);
    EXPECT_EQ(read_file(elsewhere), elsewhere_text);
  }
}

}  // namespace
}  // namespace vornell
