/*
 * Tests two functions. extract_release_notes cuts one version's section out of changelog Markdown.
 * decide_just_updated decides from stored launcher settings whether to offer the running version's
 * notes and whether the settings need saving. Table-driven cases pass each input through the
 * function under a SCOPED_TRACE naming the case. The embedded notes are checked for their heading
 * form and for a well-formed section per version heading. The built-in version must have a section
 * of its own.
 */
#include "core/release_notes.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_config.h"

namespace vornell {
namespace {

// The 0.1.3 section holds two traps: a "##[0.1.2]" line with no space, which must stay inside that
// section, and trailing blanks and a tab, which the extraction trims from line ends.
const char kNotes[] =
    "# Notes\n"
    "\n"
    "Intro.\n"
    "\n"
    "## [0.2.0] - 2025-07-01\n"
    "\n"
    "### Added\n"
    "\n"
    "- **Two**: second.\n"
    "\n"
    "## [0.1.3] - 2025-06-12\n"
    "\n"
    "### Added\n"
    "\n"
    "- **Thing**: a thing.   \n"
    "  - nested item\t\n"
    "##[0.1.2] is no heading\n"
    "\n"
    "### Fixed\n"
    "\n"
    "- A fix.\n"
    "\n"
    "## [0.1.2] - 2025-05-20\n"
    "\n"
    "### Fixed\n"
    "- Old fix.\n";

TEST(ExtractReleaseNotesTest, CutsOutOneVersionSection) {
  struct Case {
    std::string name;
    std::string version;
    std::string markdown;
    std::string expected;
  };
  // Leading and trailing blank lines go, as do line-end blanks and the final feed. Indentation and
  // the glued "##[0.1.2]" line stay.
  const std::string notes_013 =
      "### Added\n\n- **Thing**: a thing.\n  - nested item\n##[0.1.2] is no heading\n\n### Fixed\n\n- A fix.";
  // An empty expectation means nothing matched: an unknown version, an empty version text, or a
  // heading that is not a version heading.
  const std::vector<Case> cases = {
      {"bracketed heading, ends before the next heading", "0.1.3", kNotes, notes_013},
      {"the version loses blanks and leading v's", " vv0.1.3\n", kNotes, notes_013},
      {"newest section ends at the next", "0.2.0", kNotes, "### Added\n\n- **Two**: second."},
      {"last section runs to the end", "0.1.2", kNotes, "### Fixed\n- Old fix."},
      {"a version without a section", "0.1.1", kNotes, ""},
      {"a version text that is no version", "", kNotes, ""},
      {"heading with a leading v", "1.0.0", "## v1.0.0\nbody\n", "body"},
      {"bare heading, indented", "1.0.0", "   ## 1.0.0 - date\nbody\n## [2.0.0]\nnot this", "body"},
      {"brackets and v's in any mix", "1.0.0", "## [[v1.0.0]]\nbody", "body"},
      {"a v inside the brackets only goes when leading after them", "1.0.0", "## v[1.0.0]\nbody", ""},
      {"any version heading ends the section", "1.0.0", "## [1.0.0]\na\n## [1.0.0]\nb", "a"},
      {"## without a space opens nothing", "1.0.0", "##[1.0.0]\nbody", ""},
      {"### opens nothing", "1.0.0", "### [1.0.0]\nbody", ""},
      {"a bare ## is no heading", "1.0.0", "## [1.0.0]\na\n##\nb", "a\n##\nb"},
      {"carriage returns before line feeds go", "1.0.0", "## [1.0.0]\r\n\r\nline one\r\nline two\r\n",
       "line one\nline two"},
      {"inner blank lines and indentation stay", "1.0.0", "## [1.0.0]\n\n\n  a\n\n\n  b  \n\n",
       "a\n\n\n  b"},
      {"Unicode white space separates and trims", "1.0.0",
       "## \xE3\x80\x80[1.0.0]\xE2\x80\x83- date\nbody\xC2\xA0\n", "body"},
      {"a heading word glued to other text does not match", "1.0.0", "## [1.0.0]-date\nbody", ""},
  };
  for (const auto& c : cases) {
    // Each failure then names its table row, since all rows share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_release_notes(c.version, c.markdown), c.expected);
  }
}

TEST(ExtractReleaseNotesTest, EmbeddedNotesHaveTheirForm) {
  const std::string_view notes = embedded_release_notes();
  ASSERT_FALSE(notes.empty());
  // The notes must open with a top-level "# " title and use line feeds only.
  EXPECT_EQ(notes.substr(0, 2), "# ");
  EXPECT_EQ(notes.find('\r'), std::string_view::npos);

  // Version headings, newest first, each "## [<version>] - YYYY-MM-DD".
  const std::regex heading(R"(## \[([0-9]+\.[0-9]+\.[0-9]+)\] - [0-9]{4}-[0-9]{2}-[0-9]{2})");
  std::vector<std::string> versions;
  std::size_t start = 0;
  while (start < notes.size()) {
    const std::size_t end = notes.find('\n', start);
    // On the last line without a feed, end is npos, so end - start is huge and substr clamps it to
    // the rest of the text.
    const std::string line(notes.substr(start, end - start));
    // This is a prefix test. "### " lines never match it, because their third character is '#'
    // rather than a space.
    if (line.rfind("## ", 0) == 0) {
      std::smatch m;
      // An ASSERT ends the test at the first malformed heading and prints that line.
      ASSERT_TRUE(std::regex_match(line, m, heading)) << line;
      versions.push_back(m[1]);
    } else if (line.rfind("### ", 0) == 0) {
      EXPECT_TRUE(line == "### Added" || line == "### Changed" || line == "### Fixed" ||
                  line == "### Removed")
          << line;
    }
    // A trailing feed leaves start equal to size(), so the loop also ends there.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The list is exact and newest first, so each new release heading must be added here too.
  EXPECT_EQ(versions, (std::vector<std::string>{"0.1.3", "0.1.2", "0.1.1", "0.1.0"}));

  for (const auto& v : versions) {
    SCOPED_TRACE(v);
    // Each section must open with a "### " subsection, end without a feed and never run into the
    // next version heading.
    const std::string section = extract_release_notes(v);
    EXPECT_EQ(section.substr(0, 4), "### ");
    EXPECT_NE(section.back(), '\n');
    EXPECT_EQ(section.find("## ["), std::string::npos);
  }
}

TEST(DecideJustUpdatedTest, OffersTheRunningVersionsNotesOnlyAfterAnUpdate) {
  struct Case {
    std::string name;
    bool file_existed;
    std::optional<std::string> last_seen;
    std::string running;
    std::string markdown;
    bool offered;
    std::optional<std::string> last_seen_after;
    bool save_due;
  };
  const std::string no_section = "# Notes\n\n## [0.0.1] - 2025-01-01\n\n- old\n";
  // First starts never offer and always record and save. Otherwise an unset or older stored
  // version with a section for the running one offers notes and leaves settings untouched.
  // Anything else records the running version, saving only if the stored text changed.
  const std::vector<Case> cases = {
      {"first start", false, std::nullopt, "0.1.3", kNotes, false, "0.1.3", true},
      {"first start ignores an older stored version", false, "0.1.2", "0.1.3", kNotes, false, "0.1.3", true},
      {"never seen any notes", true, std::nullopt, "0.1.3", kNotes, true, std::nullopt, false},
      {"already seen", true, "0.1.3", "0.1.3", kNotes, false, "0.1.3", false},
      {"older", true, "0.1.2", "0.1.3", kNotes, true, "0.1.2", false},
      {"older, written loosely", true, " v0.1.2\n", "0.1.3", kNotes, true, " v0.1.2\n", false},
      {"same once normalised", true, "v0.1.3", "0.1.3", kNotes, false, "0.1.3", true},
      {"higher after a downgrade", true, "0.2.0", "0.1.3", kNotes, false, "0.1.3", true},
      {"does not parse", true, "latest", "0.1.3", kNotes, false, "0.1.3", true},
      {"empty", true, "", "0.1.3", kNotes, false, "0.1.3", true},
      {"never seen, but no notes for this version", true, std::nullopt, "0.1.3", no_section, false,
       "0.1.3", true},
      {"older, but no notes for this version", true, "0.1.2", "0.1.3", no_section, false, "0.1.3", true},
      {"another running version", true, "0.1.3", "0.2.0", kNotes, true, "0.1.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSettings settings;
    settings.last_seen_version = c.last_seen;
    // Unrelated fields are set so that the whole-struct comparison below shows only
    // last_seen_version may change.
    settings.close_to_tray = false;
    settings.other_keys["keep"] = 1;
    LauncherSettings expected = settings;
    expected.last_seen_version = c.last_seen_after;

    const auto decision = decide_just_updated(settings, c.file_existed, c.running, c.markdown);
    EXPECT_EQ(decision.save_due, c.save_due);
    EXPECT_EQ(settings, expected);
    if (c.offered) {
      ASSERT_TRUE(decision.just_updated.has_value());
      EXPECT_EQ(decision.just_updated->version, c.running);
      // The offered notes must be exactly the running version's extracted section, and never
      // empty.
      EXPECT_EQ(decision.just_updated->notes, extract_release_notes(c.running, c.markdown));
      EXPECT_FALSE(decision.just_updated->notes.empty());
    } else {
      EXPECT_EQ(decision.just_updated, std::nullopt);
    }
  }
}

TEST(DecideJustUpdatedTest, EmbeddedNotesCoverTheBuiltInVersion) {
  // The shipped notes must hold a section for the version being built, or an
  // update would silently offer nothing.
  const std::string running = AppConfig::built_in().version;
  LauncherSettings settings;
  // With the file present and an older stored version, only a missing section could stop the
  // offer.
  settings.last_seen_version = "0.0.1";
  const auto decision = decide_just_updated(settings, true, running);
  ASSERT_TRUE(decision.just_updated.has_value());
  EXPECT_EQ(decision.just_updated->notes, extract_release_notes(running));
  // Offering the notes leaves the stored version unchanged, so nothing needs saving.
  EXPECT_FALSE(decision.save_due);
}

}  // namespace
}  // namespace vornell
