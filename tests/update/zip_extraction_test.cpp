/*
 * Tests extract_zip_safely by writing hand-built archives with the zip_builder helpers into a
 * scratch folder, extracting them into a staging folder beside the archive, and checking the
 * resulting tree, file contents, modes and the rendered error text. The fixture supplies the
 * archive and staging paths. tree() snapshots a folder, and expect_nothing_outside_staging
 * requires that only the archive and the staging folder exist under the scratch folder. Many tests
 * run a table of cases through the same two paths in turn, relying on each extraction to replace
 * what the previous case left, as one test checks. The last test forks a child with a narrowed CPU
 * affinity to check extraction_worker_count.
 */
#include "update/zip_extraction.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "file_size_limit.h"
#include "scratch_dir.h"
#include "test_files.h"
#include "zip_builder.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::kMadeByMsDos;
using testing::unix_entry;
using testing::ZipEntrySpec;

// Every path below root, '/'-separated, folders marked with a trailing '/'.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // A missing root gives an empty set rather than letting the iterator throw, so a staging folder
  // that was never made compares as empty.
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    // The trailing '/' tells a folder from a file of the same name, e.g. folder x holding file y
    // gives "x/" and "x/y".
    if (e.is_directory()) rel += '/';
    out.insert(rel);
  }
  return out;
}

// Takes a plain function pointer, so a captureless lambda in a case table can adjust one field of
// an otherwise ordinary Unix entry.
ZipEntrySpec entry_with(std::string name, std::string data, void (*change)(ZipEntrySpec&)) {
  ZipEntrySpec e = unix_entry(std::move(name), std::move(data));
  change(e);
  return e;
}

class ExtractZipTest : public ::testing::Test {
 protected:
  // The archive and the staging folder share a root; nothing may appear beside them.
  fs::path root() const { return dir_.path() / "root"; }
  // The archive sits in the same root as the staging folder, so a name that climbs out of staging
  // lands somewhere the outside check can see.
  fs::path zip() const { return root() / "bundle.zip.tmp"; }
  fs::path staging() const { return root() / "app-1.2.3.staging"; }
  // Only root is made; the staging folder is left for extraction to create.
  void SetUp() override { fs::create_directories(root()); }

  // With staging at root/app-1.2.3.staging, an entry "../../evil" would land at the scratch
  // folder's top as "evil" and make the set differ. The staging folder's own
  // "root/app-1.2.3.staging/" matches the prefix too, so the check holds whether or not staging
  // still exists.
  void expect_nothing_outside_staging() const {
    std::set<std::string> outside = tree(dir_.path());
    std::erase_if(outside, [](const std::string& p) { return p.starts_with("root/app-1.2.3.staging/"); });
    EXPECT_EQ(outside, (std::set<std::string>{"root/", "root/bundle.zip.tmp"}));
  }

  // gtest builds a new fixture for each test, so every test starts from its own empty scratch
  // folder.
  testing::ScratchDir dir_;
};

TEST_F(ExtractZipTest, WritesNamesBelowTheStagingFolderOnly) {
  ZipEntrySpec dos = unix_entry("dos.txt", "from dos");
  dos.made_by = kMadeByMsDos;
  dos.external_attributes = 0xA1FF0021;  // archive + read-only; the upper bits mean nothing here
  ZipEntrySpec deflated = unix_entry("app/stack.py", std::string(100'000, 'p'));
  deflated.deflate = true;
  // "./", "" and "./." name nothing once their "." pieces are dropped, so they must create
  // nothing; the DOS entry shows that the read-only attribute does not stop a write.
  testing::write_zip(zip(), {
      unix_entry("./x/./y", "xy"),
      unix_entry("./", ""),
      unix_entry("", ""),
      unix_entry("./.", ""),
      unix_entry("empty/", "", 040755),
      unix_entry("win\\style\\name.txt", "backslashes"),
      unix_entry("...", "three dots"),
      unix_entry(". ", "dot blank"),
      unix_entry("same.txt", "first"),
      unix_entry("same.txt", "second"),
      unix_entry("na\xc3\xafve.txt", "utf-8"),
      dos,
      deflated,
  });
  Status s = extract_zip_safely(zip(), staging());
  ASSERT_TRUE(s.ok()) << s.error().render();
  // The expected tree shows that "." pieces are dropped, backslashes split folders like '/', "..."
  // and ". " stay ordinary names, and folders such as "app/" are created for entries below them.
  EXPECT_EQ(tree(staging()),
            (std::set<std::string>{"x/", "x/y", "empty/", "win/", "win/style/", "win/style/name.txt", "...",
                                   ". ", "same.txt", "na\xc3\xafve.txt", "dos.txt", "app/", "app/stack.py"}));
  EXPECT_EQ(testing::read_file(staging() / "x" / "y"), "xy");
  // Two entries named same.txt are both allowed and the later one in archive order wins.
  EXPECT_EQ(testing::read_file(staging() / "same.txt"), "second");
  EXPECT_EQ(testing::read_file(staging() / "app" / "stack.py"), std::string(100'000, 'p'));
  expect_nothing_outside_staging();
}

TEST_F(ExtractZipTest, KeepsOnlyTheExecuteBitsOfEntriesMadeOnUnix) {
  ZipEntrySpec dos_exec = unix_entry("dos-exec", "x");
  dos_exec.made_by = kMadeByMsDos;
  // The Unix mode 0100755 sits in the upper 16 bits of the attributes, but the entry is marked as
  // made on MS-DOS, so those bits must be ignored.
  dos_exec.external_attributes = 0x20 | (0100755u << 16);
  testing::write_zip(zip(), {unix_entry("vornell-app", "#!", 0100755), unix_entry("bin/python3", "#!", 0104711),
                             unix_entry("plain", "x", 0100644), unix_entry("wide-open", "x", 0100666), dos_exec});
  Status s = extract_zip_safely(zip(), staging());
  ASSERT_TRUE(s.ok()) << s.error().render();
  auto mode = [&](const char* name) {
    return static_cast<unsigned>(fs::status(staging() / name).permissions());
  };
  // The mode of a new file depends on the process's umask, so the others are compared against it
  // rather than against a fixed number.
  const unsigned created = mode("plain");  // what the process makes of a new file
  EXPECT_EQ(created & 0111, 0u);
  EXPECT_EQ(mode("vornell-app"), created | 0111);
  // From 0104711 only the execute bits count, and they are added to the created mode for owner,
  // group and other alike; setuid and the archive's other bits are dropped.
  EXPECT_EQ(mode("bin/python3"), created | 0111);  // no setuid, group or other bits from the archive
  // Write bits in the archive, as in 0100666, add nothing.
  EXPECT_EQ(mode("wide-open"), created);
  EXPECT_EQ(mode("dos-exec"), created);
}

TEST_F(ExtractZipTest, OnlyRegularFilesMadeOnUnixTakeExecuteBitsAndTheLastEntryOfANameDecides) {
  ZipEntrySpec dos_folder_bit = unix_entry("dos-folder-bit", "x");
  dos_folder_bit.made_by = kMadeByMsDos;
  dos_folder_bit.external_attributes = 0x10;  // the directory attribute on a file entry
  struct Case {
    std::string name;
    std::vector<ZipEntrySpec> entries;  // all of the name "tool"
    bool executable;
  };
  const auto tool = [](std::uint32_t mode) { return unix_entry("tool", "#!", mode); };
  ZipEntrySpec dos_tool = dos_folder_bit;
  dos_tool.name = "tool";
  // "Unix mode without a file type" (0755) is treated as a regular file, while a folder type or
  // the MS-DOS directory attribute removes the execute bit even on a file entry.
  const Case cases[] = {
      {"MS-DOS entry with the directory attribute", {dos_tool}, false},
      {"Unix folder mode on a file entry", {tool(040755)}, false},
      {"Unix mode without a file type", {tool(0755)}, true},
      {"Unix regular file", {tool(0100755)}, true},
      {"executable, then plain", {tool(0100755), tool(0100644)}, false},
      {"plain, then executable", {tool(0100644), tool(0100755)}, true},
      {"executable, then from MS-DOS", {tool(0100755), dos_tool}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same archive path and extracts into the same staging folder, so each
    // run must replace the tool left by the case before it.
    testing::write_zip(zip(), c.entries);
    Status s = extract_zip_safely(zip(), staging());
    ASSERT_TRUE(s.ok()) << s.error().render();
    const auto perms = fs::status(staging() / "tool").permissions();
    EXPECT_EQ((perms & fs::perms::owner_exec) != fs::perms::none, c.executable);
    // A non-executable result must lack all three execute bits, not just the owner's.
    if (!c.executable) {
      EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
    }
  }
}

TEST_F(ExtractZipTest, RefusesANulInAStoredNameWhateverTheArchiveLayout) {
  struct Case {
    std::string name;
    testing::ZipArchiveSpec archive;
  };
  // An end signature inside the comment could make a backward scan stop at the wrong record; each
  // layout must still lead to the true directory and the same refusal.
  const Case cases[] = {
      {"classic end record", {}},
      {"ZIP64 end record", {.comment = "", .zip64_end = true, .trailing = ""}},
      {"comment holding an end signature", {.comment = "note " + testing::empty_end_record(), .zip64_end = false, .trailing = ""}},
      {"comment ending in an end signature and more", {.comment = testing::empty_end_record() + "tail", .zip64_end = false, .trailing = ""}},
      {"ZIP64 end record and a comment holding an end signature",
       {.comment = testing::empty_end_record(), .zip64_end = true, .trailing = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader shows the NUL as a blank; a real blank beside it must still pass.
    testing::write_zip(zip(),
                       {unix_entry("before .txt", "kept"), unix_entry(std::string("a\0../../evil", 12), "x"),
                        unix_entry("after.txt", "never")},
                       c.archive);
    Status s = extract_zip_safely(zip(), staging());
    ASSERT_FALSE(s.ok());
    // The name in the error shows the NUL as a blank, as the reader shows it.
    EXPECT_EQ(s.error().render(), "update zip entry contains NUL byte: entry \"a ../../evil\"");
    // The entry before the bad one is written and the one after it is not, so entries are handled
    // in order and stop at the refused one.
    EXPECT_EQ(tree(staging()), std::set<std::string>{"before .txt"});
    expect_nothing_outside_staging();

    // A second archive with real blanks must pass, proving that the refusal rests on the stored
    // NUL byte and not on the blank in the shown name.
    testing::write_zip(zip(), {unix_entry("with blank.txt", "ok"), unix_entry("d/e f", "ok")}, c.archive);
    s = extract_zip_safely(zip(), staging());
    ASSERT_TRUE(s.ok()) << s.error().render();
    EXPECT_EQ(tree(staging()), (std::set<std::string>{"with blank.txt", "d/", "d/e f"}));
  }
}

// Whether the zip reader itself opens the archive, whatever its entries hold.
bool reader_opens(const fs::path& path) {
  int error = 0;
  // Opens the file read-only through libzip; zip_discard then closes it without writing anything
  // back.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return false;
  zip_discard(archive);
  return true;
}

TEST_F(ExtractZipTest, FindsTheStoredNamesAtEveryEndRecordTheReaderAccepts) {
  const std::vector<ZipEntrySpec> entries = {unix_entry("before.txt", "kept"),
                                             unix_entry(std::string("a\0b", 3), "x")};
  // How the reader shows the same entries, in a directory of their own.
  const std::vector<ZipEntrySpec> blanked = {unix_entry("before.txt", "kept"), unix_entry("a b", "x")};
  // With an empty comment the archive ends with its end record, so this size is also the offset
  // where the comment, and with it the decoy's directory, begins; the decoy's end record therefore
  // points at real bytes.
  const std::size_t archive_size = testing::build_zip(entries).size();
  bool accepted_furthest = false;
  // Distances from the end record's first byte to the end of the file. A
  // comment can hold 65,535 bytes; the reader looks one byte further.
  for (std::size_t distance : {22u, 1'000u, 65'557u, 65'558u, 65'559u, 66'000u}) {
    for (bool decoy : {false, true}) {
      SCOPED_TRACE(std::to_string(distance) + (decoy ? " with a decoy directory" : ""));
      // The decoy sits at the start of the comment and names the same entries with
      // real blanks: a scan that misses the true end record finds only the decoy.
      std::string filler = decoy ? testing::central_directory_with_end(blanked, archive_size) : "";
      // Skips layouts where the decoy alone is longer than the space after the end record, such as
      // distance 22, which leaves no room at all.
      if (filler.size() > distance - 22) continue;
      filler.resize(distance - 22, 'x');
      testing::ZipArchiveSpec layout;
      // At most 65,535 bytes fit the comment; the rest goes into the uncounted trailer, e.g.
      // distance 66,000 gives 65,978 filler bytes, split into 65,535 and 443.
      layout.comment = filler.substr(0, 0xffff);
      layout.trailing = filler.substr(layout.comment.size());
      testing::write_zip(zip(), entries, layout);

      // The extractor must agree with the reader. If the reader opens the file, the NUL must be
      // found in the true directory, since the decoy's "a b" would pass. If not, the archive must
      // be refused as not a zip.
      const bool opens = reader_opens(zip());
      // Both decoy settings write this value in turn; either way a refusal at 65,558 makes the
      // final check fail.
      if (distance == 65'558) accepted_furthest = opens;
      Status s = extract_zip_safely(zip(), staging());
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().render(),
                opens ? "update zip entry contains NUL byte: entry \"a b\"" : "read update zip archive: Not a zip archive");
      expect_nothing_outside_staging();
    }
  }
  // Without this the loop would pass even if no distance past the longest comment were ever read,
  // leaving that boundary untested.
  EXPECT_TRUE(accepted_furthest) << "the reader no longer reads an end record 65,558 bytes from the end";
}

TEST_F(ExtractZipTest, TakesNamesFromAUnicodePathFieldAsTheReaderDoes) {
  const auto with_field = [](std::string stored, std::uint32_t crc, std::string utf8) {
    ZipEntrySpec e = unix_entry(std::move(stored), "data");
    // The Unicode path field goes in the central record only; which name wins then depends on
    // whether its CRC matches the stored name.
    e.central_extra = testing::unicode_path_field(crc, utf8);
    return e;
  };
  const std::string cp437 = "cp437-\x82.txt";  // 0x82 is an e with an acute accent in code page 437
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string name;
    ZipEntrySpec entry;
    std::string written;  // empty when the archive is refused
    std::string error;
  };
  // The second case shows that when the CRC does not match, the stored name is decoded from code
  // page 437, so 0x82 comes out as UTF-8 C3 A9. A field holding a NUL is ignored in favour of the
  // stored name.
  const Case cases[] = {
      {"field matching the stored name", with_field(cp437, testing::crc32_of(cp437), "unicode \xC3\xA9.txt"),
       "unicode \xC3\xA9.txt", ""},
      {"field for another name", with_field(cp437, testing::crc32_of("other"), "unicode.txt"),
       "cp437-\xC3\xA9.txt", ""},
      {"field holding a NUL", with_field("plain.txt", testing::crc32_of("plain.txt"), std::string("ok\0x", 4)),
       "plain.txt", ""},
      {"field leading out", with_field("safe.txt", testing::crc32_of("safe.txt"), "../evil"), "",
       "update zip contains unsafe path traversal entry: ../evil"},
      {"field hiding a NUL in the stored name", with_field(with_nul, testing::crc32_of("a b"), "safe"), "",
       "update zip entry contains NUL byte: entry \"safe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_zip(zip(), {unix_entry("before.txt", "kept"), c.entry});
    Status s = extract_zip_safely(zip(), staging());
    // An empty expected name marks a refused archive; then only the entry before the bad one may
    // exist.
    if (c.written.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().render(), c.error);
      EXPECT_EQ(tree(staging()), std::set<std::string>{"before.txt"});
    } else {
      ASSERT_TRUE(s.ok()) << s.error().render();
      EXPECT_EQ(tree(staging()), (std::set<std::string>{"before.txt", c.written}));
      EXPECT_EQ(testing::read_file(staging() / c.written), "data");
    }
    expect_nothing_outside_staging();
  }
}

TEST_F(ExtractZipTest, RefusesHostileEntriesWithoutWritingOutsideTheStagingFolder) {
  struct Case {
    std::string name;
    ZipEntrySpec bad;
    std::string error;
  };
  // Names are shown as stored, backslashes included, even though backslashes count as separators
  // when checking for "..". Any colon refuses the name, whatever piece it is in.
  const Case cases[] = {
      {"symbolic link", unix_entry("link", "/etc/passwd", 0120777),
       "update zip contains disallowed symlink: entry \"link\""},
      {"NUL in the name", unix_entry(std::string("a\0../../evil", 12), "x"),
       "update zip entry contains NUL byte: entry \"a ../../evil\""},
      {"parent piece", unix_entry("../evil", "x"), "update zip contains unsafe path traversal entry: ../evil"},
      {"parent piece with backslashes", unix_entry("a\\..\\b", "x"),
       "update zip contains unsafe path traversal entry: a\\..\\b"},
      {"deep parent piece", unix_entry("a/b/../../../evil", "x"),
       "update zip contains unsafe path traversal entry: a/b/../../../evil"},
      {"parent folder entry", unix_entry("../", ""), "update zip contains unsafe path traversal entry: ../"},
      {"drive letter", unix_entry("c:x", "x"), "update zip contains unsafe absolute/drive path: c:x"},
      {"drive path", unix_entry("C:/x", "x"), "update zip contains unsafe absolute/drive path: C:/x"},
      {"absolute", unix_entry("/x", "x"), "update zip contains unsafe absolute/drive path: /x"},
      {"absolute with a backslash", unix_entry("\\x", "x"),
       "update zip contains unsafe absolute/drive path: \\x"},
      {"root alone", unix_entry("/", ""), "update zip contains unsafe absolute/drive path: /"},
      {"colon in a later piece", unix_entry("a/b:c", "x"),
       "update zip contains unsafe absolute/drive path: a/b:c"},
      // Names that are not UTF-8 are shown with U+FFFD, so the text can reach the update state.
      {"overlong '/' before a parent piece", unix_entry("\xC0\xAF/../x", "x"),
       "update zip contains unsafe path traversal entry: \xEF\xBF\xBD\xEF\xBF\xBD/../x"},
      {"overlong '/' marked as UTF-8", entry_with("\xC0\xAF/../x", "x", [](ZipEntrySpec& e) { e.flags = 0x800; }),
       "update zip contains unsafe path traversal entry: \xEF\xBF\xBD\xEF\xBF\xBD/../x"},
      {"surrogate in an absolute name", unix_entry("/\xED\xA0\x80", "x"),
       "update zip contains unsafe absolute/drive path: /\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encrypted", entry_with("secret", "x", [](ZipEntrySpec& e) { e.flags = 1; }),
       "read zip entry: entry \"secret\": No password provided"},
      {"bzip2", entry_with("b.bz2", "x", [](ZipEntrySpec& e) { e.method = 12; }),
       "read zip entry: entry \"b.bz2\": Compression method not supported"},
      {"unknown method", entry_with("m", "x", [](ZipEntrySpec& e) { e.method = 6; }),
       "read zip entry: entry \"m\": Compression method not supported"},
  };
  // Each hostile entry sits between a harmless one before and one after, to check where the
  // refusal stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_zip(zip(), {unix_entry("before.txt", "kept"), c.bad, unix_entry("after.txt", "never")});
    Status s = extract_zip_safely(zip(), staging());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), c.error);
    // Only before.txt exists: no hostile entry leaves a file or link behind, and nothing after it
    // is written.
    EXPECT_EQ(tree(staging()), std::set<std::string>{"before.txt"});
    expect_nothing_outside_staging();
  }
}

TEST_F(ExtractZipTest, ADamagedChecksumFailsAfterTheEntrysBytes) {
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    ZipEntrySpec bad = unix_entry("data.bin", std::string(200'000, 'd'));
    bad.deflate = deflate;
    bad.crc = 0x12345678;
    testing::write_zip(zip(), {unix_entry("before.txt", "kept"), bad});
    Status s = extract_zip_safely(zip(), staging());
    ASSERT_FALSE(s.ok());
    // The CRC is only known once all 200,000 bytes have passed, so the check fails after the data
    // is produced, whether stored or deflated.
    EXPECT_EQ(s.error().render(), "decompress zip entry: entry \"data.bin\": CRC error");
    // Unlike the size-limit and write failures, a checksum failure leaves the staging folder in
    // place, with data.bin written.
    EXPECT_EQ(tree(staging()), (std::set<std::string>{"before.txt", "data.bin"}));
    expect_nothing_outside_staging();
  }
}

// Text that deflates well but not to nothing, so the compressed data spans
// several reads.
std::string varied_text(std::size_t size) {
  std::string out;
  out.reserve(size);
  // Each line's number changes, so deflate cannot reduce the text to a few bytes. The product
  // wraps as a 32-bit unsigned value.
  for (std::uint32_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 2654435761u) + "\n";
  // The last line is cut so that the result is exactly size bytes.
  out.resize(size);
  return out;
}

TEST_F(ExtractZipTest, ReadsEachEntrysDataWhereItsLocalHeaderPutsIt) {
  const std::string text = varied_text(700'000);
  struct Case {
    std::string name;
    void (*change)(ZipEntrySpec&);
  };
  const Case cases[] = {
      {"stored", [](ZipEntrySpec&) {}},
      {"deflated", [](ZipEntrySpec& e) { e.deflate = true; }},
      {"stored, sizes and offset in a ZIP64 field", [](ZipEntrySpec& e) { e.zip64_fields = true; }},
      {"deflated, sizes and offset in a ZIP64 field",
       [](ZipEntrySpec& e) {
         e.deflate = true;
         e.zip64_fields = true;
       }},
      {"stored, with a data descriptor", [](ZipEntrySpec& e) { e.data_descriptor = true; }},
      {"deflated, with a data descriptor",
       [](ZipEntrySpec& e) {
         e.deflate = true;
         e.data_descriptor = true;
       }},
      {"deflated, a long extra field in the local header only",
       [](ZipEntrySpec& e) {
         e.deflate = true;
         // 60,000 bytes of local extra field push the data far past where the central record's
         // sizes alone would place it, so the reader must use the local header's own extra length.
         e.local_extra = testing::filler_field(0xcafe, 60'000);
       }},
      {"all of these at once",
       [](ZipEntrySpec& e) {
         e.deflate = true;
         e.zip64_fields = true;
         e.data_descriptor = true;
         e.local_extra = testing::filler_field(0xcafe, 1'000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipEntrySpec before = unix_entry("before.txt", "kept");
    ZipEntrySpec big = unix_entry("big/text.txt", text);
    // Hundreds of kilobytes out of a few hundred bytes in: the inflater has
    // taken all its input while a whole piece of output is still to come.
    ZipEntrySpec same = unix_entry("same.bin", std::string(200'000, 'z'));
    same.deflate = true;
    ZipEntrySpec after = unix_entry("after.txt", "also kept");
    // Every change is applied to all four entries, so offsets after a changed entry are tested
    // too.
    for (ZipEntrySpec* e : {&before, &big, &same, &after}) c.change(*e);
    testing::write_zip(zip(), {before, big, same, after});
    Status s = extract_zip_safely(zip(), staging());
    ASSERT_TRUE(s.ok()) << s.error().render();
    // "big/" appears though no entry names it: parent folders are made for nested files.
    EXPECT_EQ(tree(staging()),
              (std::set<std::string>{"before.txt", "big/", "big/text.txt", "same.bin", "after.txt"}));
    EXPECT_EQ(testing::read_file(staging() / "before.txt"), "kept");
    EXPECT_EQ(testing::read_file(staging() / "big" / "text.txt"), text);
    EXPECT_EQ(testing::read_file(staging() / "same.bin"), std::string(200'000, 'z'));
    EXPECT_EQ(testing::read_file(staging() / "after.txt"), "also kept");
  }
}

TEST_F(ExtractZipTest, EntryDataThatCannotBeFoundOrReadFailsTheEntry) {
  const std::string text = varied_text(400'000);
  const std::string deflated = testing::raw_deflate(text);
  // Method 8 makes the builder store the given bytes as they are while the headers claim deflate;
  // the CRC and size describe the full text, so only the data can be wrong.
  const auto as_method_8 = [&](std::string stored) {
    ZipEntrySpec e = unix_entry("data.txt", std::move(stored));
    e.method = 8;
    e.crc = testing::crc32_of(text);
    e.declared_size = static_cast<std::uint32_t>(text.size());
    return e;
  };
  ZipEntrySpec misplaced = unix_entry("data.txt", text);
  // A signature one off from the local header's makes the offset in the directory point at no
  // valid header.
  misplaced.local_signature = 0x04034b51;
  ZipEntrySpec stored_size_lies = unix_entry("data.txt", text);
  // The data is 400,000 bytes but the headers declare 10; the mismatch is reported only after all
  // the bytes are written, hence Left::everything.
  stored_size_lies.declared_size = 10;
  ZipEntrySpec deflated_size_lies = as_method_8(deflated);
  // Declared one byte short of the text, so inflating produces the whole text before the extra
  // byte is noticed.
  deflated_size_lies.declared_size = static_cast<std::uint32_t>(text.size() - 1);
  // What the failing entry leaves of data.txt.
  enum class Left { no_file, nothing, a_part, everything };
  struct Case {
    std::string name;
    ZipEntrySpec entry;
    std::string error;
    Left left;
  };
  const Case cases[] = {
      {"no local header where the directory says", misplaced, "read zip entry: entry \"data.txt\": Not a zip archive", Left::no_file},
      {"deflated data cut short", as_method_8(deflated.substr(0, deflated.size() / 2)),
       "decompress zip entry: entry \"data.txt\": Premature end of file", Left::a_part},
      {"data that is not deflated", as_method_8("not deflated at all"), "decompress zip entry: entry \"data.txt\": Compressed data invalid",
       Left::nothing},
      {"stored data longer than declared", stored_size_lies, "decompress zip entry: entry \"data.txt\": Zip archive inconsistent",
       Left::everything},
      {"deflated data longer than declared", deflated_size_lies, "decompress zip entry: entry \"data.txt\": Zip archive inconsistent",
       Left::everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_zip(zip(), {unix_entry("before.txt", "kept"), c.entry, unix_entry("after.txt", "never")});
    Status s = extract_zip_safely(zip(), staging());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), c.error);
    // Entries after a failing one may be inflated meanwhile; only those before are promised.
    std::set<std::string> left_behind = tree(staging());
    // Entries after the failing one may already have been written by other workers, so after.txt
    // is dropped before comparing.
    left_behind.erase("after.txt");
    if (c.left == Left::no_file) {
      EXPECT_EQ(left_behind, std::set<std::string>{"before.txt"});
    } else {
      EXPECT_EQ(left_behind, (std::set<std::string>{"before.txt", "data.txt"}));
      const std::string left = testing::read_file(staging() / "data.txt");
      // Whatever was left must be a prefix of the text, never other bytes.
      EXPECT_EQ(left, text.substr(0, left.size()));
      switch (c.left) {
        case Left::nothing:
          EXPECT_EQ(left.size(), 0u);
          break;
        case Left::a_part:
          EXPECT_GT(left.size(), 0u);
          EXPECT_LT(left.size(), text.size());
          break;
        case Left::everything:
          EXPECT_EQ(left.size(), text.size());
          break;
        case Left::no_file:
          break;
      }
    }
    expect_nothing_outside_staging();
  }
}

TEST_F(ExtractZipTest, CountsTheBytesActuallyProducedNotTheDeclaredSizes) {
  ZipExtractOptions small;
  small.max_total_bytes = 300'000;
  struct Case {
    std::string name;
    std::vector<ZipEntrySpec> entries;
    bool ok;
  };
  // The entry is 'zeros' zero bytes while its headers claim ten, so a limit based on declared
  // sizes would let it through.
  auto lying = [](std::string name, std::uint64_t zeros) {
    ZipEntrySpec e = unix_entry(std::move(name), "");
    e.zeros = zeros;
    e.declared_size = 10;
    return e;
  };
  // The first two cases total 300,000 and 300,001 bytes across two entries, so the limit is on the
  // sum, passing at exactly the limit.
  const Case cases[] = {
      {"exactly the limit", {unix_entry("a", std::string(100'000, 'a')), unix_entry("b", std::string(200'000, 'b'))}, true},
      {"one byte more", {unix_entry("a", std::string(100'000, 'a')), unix_entry("b", std::string(200'001, 'b'))}, false},
      {"a bomb declaring ten bytes", {unix_entry("a", "a"), lying("bomb", 50'000'000)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_zip(zip(), c.entries);
    Status s = extract_zip_safely(zip(), staging(), small);
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.error().render();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "update zip exceeded max uncompressed size");
    // A limit failure removes the whole staging folder, not just the entry being written.
    EXPECT_FALSE(fs::exists(staging()));
    expect_nothing_outside_staging();
  }
}

TEST_F(ExtractZipTest, TheBuiltInByteLimitStopsABombThatLiesAboutItsSize) {
  ZipEntrySpec bomb = unix_entry("bomb", "");
  bomb.zeros = 1'500'000'001;
  bomb.declared_size = 1'000;
  testing::write_zip(zip(), {bomb});
  // Keeps the case meaningful: under 4,000,000 bytes of archive must expand to over 1.5 billion
  // bytes, so the default limit must be below that output.
  ASSERT_LT(fs::file_size(zip()), 4'000'000u);
  Status s = extract_zip_safely(zip(), staging());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().render(), "update zip exceeded max uncompressed size");
  EXPECT_FALSE(fs::exists(staging()));
}

// A write that fails (a full disk, a size limit) takes the whole staging
// folder with it, so the disk is not left full while the program runs.
TEST_F(ExtractZipTest, AFailedWriteRemovesTheStagingFolder) {
  testing::write_zip(zip(), {unix_entry("small", "fits"), unix_entry("large", std::string(300'000, 'x'))});
  // The size limit lives only inside the lambda, so it covers the extraction call and not the
  // checks after it.
  const Status s = [&] {
    const testing::FileSizeLimit limit(100'000);
    return extract_zip_safely(zip(), staging());
  }();

  ASSERT_FALSE(s.ok());
  // "small" fits under the 100,000-byte limit and "large", at 300,000 bytes, does not; the error
  // names that entry.
  EXPECT_EQ(s.error().render(), "write extracted bytes: entry \"large\": File too large (os error 27)");
  EXPECT_FALSE(fs::exists(staging()));
  expect_nothing_outside_staging();
}

TEST_F(ExtractZipTest, AcceptsFiftyThousandEntriesAndRefusesOneMoreBeforeTouchingTheFolder) {
  fs::create_directories(staging());
  // A marker in an existing staging folder shows whether a run touched the folder.
  std::ofstream(staging() / "marker") << "old";
  for (std::size_t count : {50'000u, 50'001u}) {
    SCOPED_TRACE(count);
    // 50,000 identical folder entries all name "d/", so the count is of entries, not of distinct
    // paths.
    testing::write_zip(zip(), std::vector<ZipEntrySpec>(count, unix_entry("d/", "", 040755)));
    Status s = extract_zip_safely(zip(), staging());
    if (count == 50'000) {
      ASSERT_TRUE(s.ok()) << s.error().render();
      EXPECT_EQ(tree(staging()), std::set<std::string>{"d/"});
      // The successful run replaced the folder and removed the marker, so it is written again
      // before the refused run.
      std::ofstream(staging() / "marker") << "old";
    } else {
      ASSERT_FALSE(s.ok());
      // The count is checked before the staging folder is cleared: after the refusal both d/ and
      // the marker are still there.
      EXPECT_EQ(s.error().render(), "update zip contains too many files (50001)");
      EXPECT_EQ(tree(staging()), (std::set<std::string>{"d/", "marker"}));
    }
  }
}

TEST_F(ExtractZipTest, ReplacesAnEarlierStagingFolderAndReportsFolderProblems) {
  testing::write_zip(zip(), {unix_entry("new.txt", "new")});
  // A nested old folder must go, not just be overwritten by the new entry.
  fs::create_directories(staging() / "old" / "deep");
  std::ofstream(staging() / "old" / "deep" / "file") << "old";
  Status s = extract_zip_safely(zip(), staging());
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(tree(staging()), std::set<std::string>{"new.txt"});

  struct Case {
    std::string name;
    fs::path zip_path;
    fs::path staging;
    std::string error;
  };
  std::ofstream(root() / "not-a-zip") << "plain text, not an archive";
  std::ofstream(root() / "a-file") << "x";
  const Case cases[] = {
      {"missing archive", root() / "missing.zip", staging(), "open update zip: No such file or directory (os error 2)"},
      {"not an archive", root() / "not-a-zip", staging(), "read update zip archive: Not a zip archive"},
      {"a file stands at the staging path", zip(), root() / "a-file", "clear staging dir: Not a directory (os error 20)"},
      {"the staging parent is a file", zip(), root() / "a-file" / "staging",
       "create staging dir: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status failed = extract_zip_safely(c.zip_path, c.staging);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().render(), c.error);
  }
  EXPECT_EQ(testing::read_file(root() / "a-file"), "x");
}

TEST_F(ExtractZipTest, EntriesThatCollideWithEarlierOnesFailWithTheirStep) {
  struct Case {
    std::string name;
    std::vector<ZipEntrySpec> entries;
    std::string error;
  };
  // Each error names the step that failed and the entry that caused it, for each order of file and
  // folder.
  const Case cases[] = {
      {"folder over a file", {unix_entry("a", "file"), unix_entry("a/", "", 040755)},
       "create zip dir: entry \"a/\": Not a directory (os error 20)"},
      {"file below a file", {unix_entry("a", "file"), unix_entry("a/b", "x")},
       "create zip parent dir: entry \"a/b\": Not a directory (os error 20)"},
      {"file over a folder", {unix_entry("a/", "", 040755), unix_entry("a", "x")},
       "create extracted file: entry \"a\": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_zip(zip(), c.entries);
    Status s = extract_zip_safely(zip(), staging());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), c.error);
  }
}

// Enough entries that several workers share them, whichever entry they take first.
TEST_F(ExtractZipTest, ManyEntriesComeOutWholeAndTheEarliestFailureIsReported) {
  constexpr int kFiles = 300;
  const auto content = [](int i) { return std::string(static_cast<std::size_t>(1'000 + i * 97), static_cast<char>('a' + i % 26)); };
  const auto many = [&] {
    std::vector<ZipEntrySpec> entries;
    // A large deflated same.txt comes first and a short same.txt last, so the last one must win
    // even if the large one would finish later.
    ZipEntrySpec first = unix_entry("same.txt", std::string(300'000, 'f'));
    first.deflate = true;
    entries.push_back(first);
    for (int i = 0; i < kFiles; ++i) {
      // Files are spread over seven folders, every fifth one (i % 5 == 0) is executable, and every
      // second one is deflated.
      ZipEntrySpec e = unix_entry("d" + std::to_string(i % 7) + "/f" + std::to_string(i), content(i), i % 5 ? 0100644 : 0100755);
      e.deflate = i % 2 == 0;
      entries.push_back(e);
    }
    return entries;
  };

  std::vector<ZipEntrySpec> whole = many();
  whole.push_back(unix_entry("same.txt", "last"));
  testing::write_zip(zip(), whole);
  Status s = extract_zip_safely(zip(), staging());
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(testing::read_file(staging() / "same.txt"), "last");
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = staging() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
    ASSERT_EQ(testing::read_file(file), content(i)) << i;
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none, i % 5 == 0) << i;
  }

  ZipEntrySpec bad_checksum = unix_entry("bad-checksum", std::string(500'000, 'c'));
  bad_checksum.deflate = true;
  bad_checksum.crc = 0x12345678;
  const ZipEntrySpec long_name = unix_entry(std::string(300, 'n'), "x");
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, ZipEntrySpec>> inserted;  // position among the entries
    std::string error;
  };
  // Inserting at 120 and then at 200 in the already grown list places the first failure at 120.
  // The error must be the one earliest in the archive, whichever worker fails first.
  const Case cases[] = {
      {"checksum first", {{120, bad_checksum}, {200, long_name}}, "decompress zip entry: entry \"bad-checksum\": CRC error"},
      {"long name first", {{120, long_name}, {200, bad_checksum}}, "create extracted file: entry \"" + std::string(300, 'n') + "\": File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipEntrySpec> entries = many();
    for (const auto& [position, entry] : c.inserted) entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(position), entry);
    testing::write_zip(zip(), entries);
    Status failed = extract_zip_safely(zip(), staging());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().render(), c.error);
    // Index 0 is same.txt, so files 0 to 118 fill positions 1 to 119, ahead of both failures; each
    // must come out whole.
    for (int i = 0; i < 119; ++i) {
      ASSERT_EQ(testing::read_file(staging() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i))), content(i)) << i;
    }
    expect_nothing_outside_staging();
  }
}

// What extraction plans in a child process that may run only on the first
// `cpus` of the CPUs this process may use, as taskset or a container's CPU
// set would leave it; -1 when the child could not be set up.
int workers_planned_on(const std::vector<int>& allowed, std::size_t cpus, std::size_t files) {
  // The affinity is narrowed in a child so that this process keeps all its CPUs for the tests that
  // follow.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Assumes cpus is at most allowed.size(); the caller skips cases where it is not.
    for (std::size_t i = 0; i < cpus; ++i) CPU_SET(allowed[i], &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(255);
    ::_exit(static_cast<int>(std::min<std::size_t>(extraction_worker_count(files), 254)));
  }
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal or unable to set its affinity counts as no answer, which fails the
  // comparison.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

TEST(ExtractionWorkersTest, FollowTheCpusTheProcessMayRunOn) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
  }
  struct Case {
    std::string name;
    std::size_t cpus;
    std::size_t files;
    int expected;
  };
  // Each expectation is the smallest of the allowed CPUs, the file count and 16; e.g. two CPUs and
  // one file plan one worker.
  const std::vector<Case> cases = {
      {"one CPU", 1, 100, 1},
      {"two CPUs", 2, 100, 2},
      {"two CPUs and one file", 2, 1, 1},
      {"every CPU it may use, at most 16", allowed.size(), 100,
       static_cast<int>(std::min<std::size_t>(allowed.size(), 16))},
      {"more CPUs than files", allowed.size(), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine with fewer usable CPUs than the case asks for cannot run it, and the case is
    // skipped.
    if (c.cpus > allowed.size()) continue;  // this machine lets the test use fewer
    EXPECT_EQ(workers_planned_on(allowed, c.cpus, c.files), c.expected);
  }
}

}  // namespace
}  // namespace vornell
