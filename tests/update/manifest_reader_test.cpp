/*
 * Tests for the update manifest reader: it accepts a JSON object with named members or a
 * positional array, and returns either an UpdateManifest or an Error whose rendered text must
 * match exactly, including line and column. The table-driven tests build documents from kRequired
 * and compare them against values built by required_only, with_stage and with_notes. Streaming
 * behaviour is checked through ChunkedSource, a ByteSource that hands out fixed-size pieces, so
 * the tests can see how far the reader pulled before it stopped and whether source errors come
 * back untouched.
 */
#include "update/manifest_reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornell {
namespace {

// The five required members; tests add or replace members around them.
const std::string kRequired =
    R"("version":"0.2.0","url":"https://h/drops/vornell/S","sha256":"AB12","bytes":12,"signature":"5e")";

// Holds the same five values as kRequired, so any document that adds nothing meaningful to
// kRequired must compare equal to this. An absent notes member and an empty notes string both
// decode to this value, as the "required members only" and "array of 6" cases show.
UpdateManifest required_only() {
  UpdateManifest m;
  m.version = "0.2.0";
  m.url = "https://h/drops/vornell/S";
  m.sha256 = "AB12";
  m.bytes = 12;
  m.signature = "5e";
  return m;
}

// Every StageBundle member in named form; kStageArray below carries the same values by position,
// in field order, so both forms decode to stage_record().
const std::string kStageObject =
    R"({"app_url":"a","app_sha256":"b","app_bytes":1,"runtime_id":"r","runtime_url":"u","runtime_sha256":"c","runtime_bytes":2,"signature":"s"})";
const std::string kStageArray = R"(["a","b",1,"r","u","c",2,"s"])";

// Positional construction, so the field order here must follow StageBundle's declaration order,
// which is also the order kStageArray uses.
StageBundle stage_record() {
  return StageBundle{"a", "b", 1, "r", "u", "c", 2, "s"};
}

// Takes the manifest by value and returns the changed copy, so calls nest, e.g.
// with_stage(with_notes(required_only(), "n")).
UpdateManifest with_stage(UpdateManifest m) {
  m.stage = stage_record();
  return m;
}

UpdateManifest with_notes(UpdateManifest m, std::string notes) {
  m.notes = std::move(notes);
  return m;
}

std::string object(const std::string& members) { return "{" + members + "}"; }

// For example, deep_array(3) is "[[[]]]"; the 100000-deep case uses it to build an unknown value
// the reader has to skip.
std::string deep_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each case must parse and compare equal to its expected manifest. The cases cover key order,
// unknown keys (which are skipped, even when repeated or deeply nested), a null stage, a stage
// given as an object or an array, the largest u64 value, and the positional array form of 6 or 7
// elements.
TEST(ManifestReaderTest, AcceptsEveryValidShapeAndKeepsValuesAsDecoded) {
  struct Case {
    std::string label;
    std::string document;
    UpdateManifest expected;
  };
  // Strings are kept exactly as decoded: spaces are not trimmed, and an empty sha256 or a zero
  // bytes value is not refused.
  UpdateManifest raw_values = required_only();
  raw_values.version = " v1.0 ";
  raw_values.sha256 = "";
  raw_values.bytes = 0;
  // The NUL is appended as a separate std::string because a NUL inside a string literal would end
  // it when the literal is converted to std::string.
  raw_values.notes = std::string("tab\there\x01nul", 12) + std::string(1, '\0');
  const Case cases[] = {
      {"required members only", object(kRequired), required_only()},
      {"members in another order",
       R"({"signature":"5e","bytes":12,"notes":"n","sha256":"AB12","url":"https://h/drops/vornell/S","version":"0.2.0"})",
       with_notes(required_only(), "n")},
      {"stage null", object(kRequired + R"(,"stage":null)"), required_only()},
      {"stage object", object(kRequired + R"(,"stage":)" + kStageObject), with_stage(required_only())},
      {"stage array inside object", object(kRequired + R"(,"stage":)" + kStageArray),
       with_stage(required_only())},
      {"stage with an unknown ninth key",
       object(kRequired + R"(,"stage":{"extra":[1,{"x":null}],)" + kStageObject.substr(1)),
       with_stage(required_only())},
      {"values kept as decoded",
       object(R"("version":" v1.0 ","url":"https://h/drops/vornell/S","sha256":"","bytes":0,"signature":"5e","notes":"tab\there\u0001nul\u0000")"),
       raw_values},
      {"largest size", object(R"("version":"0.2.0","url":"https://h/drops/vornell/S","sha256":"AB12","bytes":18446744073709551615,"signature":"5e")"),
       [] { auto m = required_only(); m.bytes = 18446744073709551615u; return m; }()},
      {"escaped key spelling version",
       object(R"("\u0076\u0065rsion":"0.2.0","url":"https://h/drops/vornell/S","sha256":"AB12","bytes":12,"signature":"5e")"),
       required_only()},
      {"escapes and a surrogate pair in notes", object(kRequired + R"(,"notes":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
       with_notes(required_only(), "\"\\/\b\f\n\r\té\xF0\x9F\x98\x80")},
      {"raw UTF-8 in notes", object(kRequired + ",\"notes\":\"\xC3\xA9\xE2\x80\xA6\""),
       with_notes(required_only(), "\xC3\xA9\xE2\x80\xA6")},
      {"unknown key twice and Version with a capital V",
       object(kRequired + R"(,"x":1,"x":"again","Version":"9.9.9")"), required_only()},
      {"unknown values of every kind",
       object(kRequired + R"(,"a":-0.5e+10,"b":[true,false,null,{}],"c":{"k":[]},"d":123456789012345678901234567890)"),
       required_only()},
      {"unknown string with invalid UTF-8 and a lone surrogate",
       object(kRequired + ",\"x\":\"\xFF\xFE\\ud800\\udc00\\udc00\""), required_only()},
      {"unknown value nested 100000 deep", object(kRequired + ",\"x\":" + deep_array(100000)),
       required_only()},
      {"whitespace everywhere", " \t\r\n{ \"version\" : \"0.2.0\" ,\n\"url\":\"https://h/drops/vornell/S\",\"sha256\":\"AB12\",\"bytes\"\t:\t12,\"signature\":\"5e\" }\r\n\t ",
       required_only()},
      {"array of 6", R"(["0.2.0","","https://h/drops/vornell/S","AB12",12,"5e"])", required_only()},
      {"array of 7 ending in null", R"(["0.2.0","n","https://h/drops/vornell/S","AB12",12,"5e",null])",
       with_notes(required_only(), "n")},
      {"array of 7 ending in a stage array",
       R"(["0.2.0","","https://h/drops/vornell/S","AB12",12,"5e",)" + kStageArray + "]",
       with_stage(required_only())},
      {"array with a stage object", R"(["0.2.0","","https://h/drops/vornell/S","AB12",12,"5e",)" + kStageObject + "]",
       with_stage(required_only())},
  };
  // ASSERT_TRUE leaves the whole test on the first document that fails to parse, because
  // dereferencing a failed result on the next line would be invalid. SCOPED_TRACE names the case
  // that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto manifest = read_update_manifest(c.document);
    ASSERT_TRUE(manifest.ok()) << manifest.error().render();
    EXPECT_EQ(*manifest, c.expected);
  }
}

// A missing field is reported at the column of the closing brace. For "{}" that is column 2, and
// for the "no version" document it is the final brace at column 50. When several fields are
// missing, the one that comes first in declaration order is named.
TEST(ManifestReaderTest, RefusesRecordShapeProblemsWithTheirMessages) {
  struct Case {
    std::string label;
    std::string document;
    std::string error;
  };
  // Has one element too many for a StageBundle; the reader reports trailing characters rather than
  // a length error.
  const std::string nine = R"(["a","b",1,"r","u","c",2,"s","t"])";
  // A duplicate key is refused as soon as its key ends, before its value is read. kRequired is 95
  // characters, so with the opening brace it ends at column 96; adding ,"bytes" reaches 104, which
  // is the column reported even though the value after it is nonsense.
  const Case cases[] = {
      {"no version", R"({"url":"u","sha256":"s","bytes":1,"signature":"g"})",
       "missing field `version` at line 1 column 50"},
      {"only Version with a capital V", R"({"Version":"0.2.0","url":"u","sha256":"s","bytes":1,"signature":"g"})",
       "missing field `version` at line 1 column 68"},
      {"no signature, no url: url first", R"({"version":"1.0.0","sha256":"s","bytes":1})",
       "missing field `url` at line 1 column 42"},
      {"empty object", "{}", "missing field `version` at line 1 column 2"},
      {"version twice with the same text", object(kRequired + R"(,"version":"0.2.0")"),
       "duplicate field `version` at line 1 column 106"},
      {"stage twice, both null", object(kRequired + R"(,"stage":null,"stage":null)"),
       "duplicate field `stage` at line 1 column 117"},
      {"duplicate refused before its broken value", object(kRequired + R"(,"bytes":nonsense)"),
       "duplicate field `bytes` at line 1 column 104"},
      {"duplicate key inside the stage", object(kRequired + R"(,"stage":{"app_url":"a","app_url":"a"})"),
       "duplicate field `app_url` at line 1 column 129"},
      {"empty stage", object(kRequired + R"(,"stage":{})"), "missing field `app_url` at line 1 column 107"},
      {"stage without runtime_bytes and signature",
       object(kRequired + R"(,"stage":{"app_url":"a","app_sha256":"b","app_bytes":1,"runtime_id":"r","runtime_url":"u","runtime_sha256":"c"})"),
       "missing field `runtime_bytes` at line 1 column 207"},
      {"array of 0", "[]", "invalid length 0, expected struct UpdateManifest with 7 elements at line 1 column 2"},
      {"array of 1", R"(["0.2.0"])", "invalid length 2, expected struct UpdateManifest with 7 elements at line 1 column 9"},
      {"array of 2", R"(["0.2.0",""])", "invalid length 2, expected struct UpdateManifest with 7 elements at line 1 column 12"},
      {"array of 3", R"(["0.2.0","","u"])", "invalid length 3, expected struct UpdateManifest with 7 elements at line 1 column 16"},
      {"array of 4", R"(["0.2.0","","u","s"])", "invalid length 4, expected struct UpdateManifest with 7 elements at line 1 column 20"},
      {"array of 5", R"(["0.2.0","","u","s",1])", "invalid length 5, expected struct UpdateManifest with 7 elements at line 1 column 22"},
      {"array of 8", R"(["0.2.0","","u","s",1,"g",null,1])", "trailing characters at line 1 column 31"},
      {"array with a trailing comma", R"(["0.2.0","","u","s",1,"g",])", "trailing comma at line 1 column 26"},
      {"array of 7 with a trailing comma", R"(["0.2.0","","u","s",1,"g",null,])", "trailing comma at line 1 column 31"},
      {"array whose notes is null", R"(["0.2.0",null,"u","s",1,"g"])", "invalid type: null, expected a string at line 1 column 13"},
      {"stage array of 7", object(kRequired + R"(,"stage":["a","b",1,"r","u","c",2])"),
       "invalid length 7, expected struct StageBundle with 8 elements at line 1 column 130"},
      {"stage array of 0", object(kRequired + R"(,"stage":[])"),
       "invalid length 0, expected struct StageBundle with 8 elements at line 1 column 107"},
      {"stage array of 9", object(kRequired + R"(,"stage":)" + nine),
       "trailing characters at line 1 column 134"},
      {"stage is a string", object(kRequired + R"(,"stage":"none")"),
       "invalid type: string, expected struct StageBundle at line 1 column 111"},
      {"stage is false", object(kRequired + R"(,"stage":false)"),
       "invalid type: boolean `false`, expected struct StageBundle at line 1 column 110"},
      {"stage is a number", object(kRequired + R"(,"stage":0)"),
       "invalid type: number, expected struct StageBundle at line 1 column 106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto manifest = read_update_manifest(c.document);
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().render(), c.error);
  }
}

// Each case checks one bad value type or number form. Strings of digits, fractions, exponents and
// negative numbers are refused for bytes, and 2^64 is out of range.
TEST(ManifestReaderTest, RefusesWrongValueTypes) {
  struct Case {
    std::string label;
    std::string member;  // replaces one of the required members
    std::string error;
  };
  // Each member is put first, in front of the five required members minus its own key.
  const Case cases[] = {
      {"notes null", R"("notes":null)", "invalid type: null, expected a string at line 1 column 13"},
      {"notes a number", R"("notes":1)", "invalid type: number, expected a string at line 1 column 10"},
      {"notes an array", R"("notes":["x"])", "invalid type: sequence, expected a string at line 1 column 9"},
      {"version a number", R"("version":1)", "invalid type: number, expected a string at line 1 column 12"},
      {"version an object", R"("version":{})", "invalid type: map, expected a string at line 1 column 11"},
      {"url true", R"("url":true)", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {"bytes a string of digits", R"("bytes":"12")", "invalid type: string, expected u64 at line 1 column 13"},
      {"bytes 123.0", R"("bytes":123.0)", "invalid type: floating point number, expected u64 at line 1 column 12"},
      {"bytes 1e2", R"("bytes":1e2)", "invalid type: floating point number, expected u64 at line 1 column 10"},
      {"bytes 0E0", R"("bytes":0E0)", "invalid type: floating point number, expected u64 at line 1 column 10"},
      {"bytes -1", R"("bytes":-1)", "invalid type: number, expected u64 at line 1 column 11"},
      {"bytes -0", R"("bytes":-0)", "invalid type: number, expected u64 at line 1 column 11"},
      {"bytes 2^64", R"("bytes":18446744073709551616)", "number out of range, expected u64 at line 1 column 28"},
      {"bytes with a leading zero", R"("bytes":012)", "invalid number at line 1 column 10"},
      {"bytes null", R"("bytes":null)", "invalid type: null, expected u64 at line 1 column 13"},
      {"bytes an array", R"("bytes":[1])", "invalid type: sequence, expected u64 at line 1 column 9"},
      {"signature with a broken literal", R"("signature":nul)", "invalid literal at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The bad member comes before kRequired, so its error is reported before the same key inside
    // kRequired could be refused as a duplicate.
    auto manifest = read_update_manifest("{" + c.member + "," + kRequired + "}");
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().render(), c.error);
  }
}

// Errors in the document's syntax or encoding, such as a byte-order mark, comments, control bytes,
// bad escapes, invalid UTF-8 and lone surrogates. Unknown values that are only skipped are still
// checked in full. Lines are counted from 1, and a line feed starts a new line at column 0 or
// above, as the whitespace-only and raw line feed cases show.
TEST(ManifestReaderTest, RefusesSyntaxAndEncodingProblems) {
  struct Case {
    std::string label;
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF" + object(kRequired), "expected value at line 1 column 0"},
      {"null document", "null", "invalid type: null, expected struct UpdateManifest at line 1 column 4"},
      {"string document", R"("0.2.0")", "invalid type: string, expected struct UpdateManifest at line 1 column 7"},
      {"number document", "12", "invalid type: number, expected struct UpdateManifest at line 1 column 2"},
      {"true document", "true", "invalid type: boolean `true`, expected struct UpdateManifest at line 1 column 4"},
      {"truncated inside a string", R"({"version":"0.2)", "EOF while parsing a string at line 1 column 15"},
      {"truncated after a member", R"({"version":"0.2.0")", "EOF while parsing an object at line 1 column 18"},
      {"truncated after a colon", R"({"version":)", "EOF while parsing a value at line 1 column 11"},
      {"trailing comma in the object", object(kRequired + ","), "trailing comma at line 1 column 97"},
      {"second object after the first", object(kRequired) + "{}", "trailing characters at line 1 column 97"},
      {"garbage after the value", object(kRequired) + "\n x", "trailing characters at line 2 column 1"},
      {"form feed after the value", object(kRequired) + "\f", "trailing characters at line 1 column 97"},
      {"comment", "/* c */" + object(kRequired), "expected value at line 1 column 0"},
      {"single quotes", "{'version':'0.2.0'}", "key must be a string at line 1 column 1"},
      {"missing colon", R"({"version" "0.2.0"})", "expected `:` at line 1 column 11"},
      {"missing comma", R"({"version":"0.2.0" "url":"u"})", "expected `,` or `}` at line 1 column 19"},
      {"raw line feed in a string", "{\"version\":\"0.\n2.0\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"raw control byte in a skipped string", object(kRequired + ",\"x\":\"\x01\""),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 103"},
      {"bad escape", R"({"version":"\x"})", "invalid escape at line 1 column 14"},
      {"bad escape in a skipped string", object(kRequired + R"(,"x":"\a")"), "invalid escape at line 1 column 104"},
      {"short unicode escape in a skipped string", object(kRequired + R"(,"x":"\u12G4")"),
       "invalid \\u escape: expected four hexadecimal digits at line 1 column 106"},
      {"invalid UTF-8 in notes", object(kRequired + ",\"notes\":\"\xFF\""), "invalid UTF-8 in string at line 1 column 108"},
      {"overlong UTF-8 in notes", object(kRequired + ",\"notes\":\"\xC0\xAF\""), "invalid UTF-8 in string at line 1 column 109"},
      {"lone high surrogate in notes", object(kRequired + R"(,"notes":"\ud800")"),
       "lone leading surrogate in hex escape at line 1 column 112"},
      {"high surrogate then another escape", object(kRequired + R"(,"notes":"\ud800\n")"),
       "lone leading surrogate in hex escape at line 1 column 113"},
      {"lone low surrogate in notes", object(kRequired + R"(,"notes":"\udc00")"),
       "lone trailing surrogate in hex escape at line 1 column 112"},
      {"invalid UTF-8 in an unknown key", object(kRequired + ",\"\xFF\":1"), "invalid UTF-8 in string at line 1 column 100"},
      {"lone surrogate in an unknown key", object(kRequired + R"(,"\udfff":1)"),
       "lone trailing surrogate in hex escape at line 1 column 104"},
      {"capitalised literal", object(kRequired + R"(,"x":True)"), "expected value at line 1 column 101"},
      {"plus sign", object(kRequired + R"(,"x":+1)"), "expected value at line 1 column 101"},
      {"bare decimal point", object(kRequired + R"(,"x":.5)"), "expected value at line 1 column 101"},
      {"fraction without digits", object(kRequired + R"(,"x":1.)"), "invalid number at line 1 column 103"},
      {"exponent without digits", object(kRequired + R"(,"x":1e+)"), "invalid number at line 1 column 104"},
      {"leading zero in a skipped number", object(kRequired + R"(,"x":00)"), "expected `,` or `}` at line 1 column 102"},
      {"NaN", object(kRequired + R"(,"x":NaN)"), "expected value at line 1 column 101"},
      {"trailing comma in a skipped array", object(kRequired + R"(,"x":[1,])"), "trailing comma at line 1 column 104"},
      {"unclosed skipped value", "{" + kRequired + R"(,"x":[[[{"a":[)", "EOF while parsing a list at line 1 column 110"},
      {"skipped object with a number key", object(kRequired + R"(,"x":{1:2})"), "key must be a string at line 1 column 102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto manifest = read_update_manifest(c.document);
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().render(), c.error);
  }
}

// Hands out the document in pieces of a fixed size, then fails or ends.
class ChunkedSource final : public ByteSource {
 public:
  // The failure, when given, is returned in place of end of input once every byte has been handed
  // out; without it, the source reports end of input by reading zero bytes.
  ChunkedSource(std::string bytes, std::size_t piece, std::optional<Error> failure = std::nullopt)
      : bytes_(std::move(bytes)), piece_(piece), failure_(std::move(failure)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    ++reads_;
    // When the data is used up, every further read repeats the same failure or returns zero again.
    if (offset_ == bytes_.size()) {
      if (failure_) return *failure_;
      return std::size_t{0};
    }
    // Taking the smallest of the piece size, the caller's buffer and the bytes left means a read
    // never overruns the buffer or the data.
    const std::size_t n = std::min({piece_, buffer.size(), bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }

  // Lets a test check how many bytes the reader actually pulled from the source.
  std::size_t offset() const { return offset_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::optional<Error> failure_;
  std::size_t offset_ = 0;
  int reads_ = 0;
};

// With a piece size of 1, every token, escape and the final line feed is split across reads. The
// result must match what the whole document gives when read at once.
TEST(ManifestReaderTest, ReadsAStreamInAnyPieceSize) {
  const std::string document = "[\"0.2.0\",\"n\",\"https://h/drops/vornell/S\",\"AB12\",12,\"5e\"," +
                               kStageArray + "]\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    ChunkedSource source(document, piece);
    auto manifest = read_update_manifest(source);
    ASSERT_TRUE(manifest.ok()) << manifest.error().render();
    EXPECT_EQ(*manifest, with_stage(with_notes(required_only(), "n")));
  }
}

// The source error has to come back with its own message, and no position is added. In the case
// after a complete value, the reader still reads on to check for trailing characters, so it meets
// the failure and returns it instead of the manifest.
TEST(ManifestReaderTest, PassesTheSourceFailureOnUnchanged) {
  struct Case {
    std::string label;
    std::string delivered;  // bytes before the failure
  };
  const Case cases[] = {
      {"before any byte", ""},
      {"inside the value", object(kRequired).substr(0, 40)},
      {"after a complete value", object(kRequired) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The piece size of 3 means the failure comes after several successful reads rather than on
    // the first one.
    ChunkedSource source(c.delivered, 3, Error("operation timed out").context("read response body"));
    auto manifest = read_update_manifest(source);
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().render(), "read response body: operation timed out");
  }
}

// The second "version" key ends at column 24, inside the first 64-byte piece. The source holds
// more than a million bytes, so an offset of at most 64 proves that only one read took place.
TEST(ManifestReaderTest, StopsReadingWhereTheProblemLies) {
  // The duplicate stands early; nothing of the large tail behind it is read.
  const std::string document =
      R"({"version":"1","version":)" + std::string(1 << 20, ' ') + "\"x\"}";
  ChunkedSource source(document, 64);
  auto manifest = read_update_manifest(source);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().render(), "duplicate field `version` at line 1 column 24");
  EXPECT_LE(source.offset(), 64u);
}

// The index is 1-based and follows declaration order: version is 1 and stage is 7, while a
// StageBundle runs from app_url at 1 to signature at 8. Only an exact byte match counts, so a
// different case or a trailing space gives nullopt. The two expecting strings are the names that
// appear in the "expected struct ..." messages.
TEST(ManifestReaderTest, MapsKeysToFieldsByteForByte) {
  EXPECT_EQ(update_manifest_field_index("version"), 1u);
  EXPECT_EQ(update_manifest_field_index("stage"), 7u);
  EXPECT_EQ(update_manifest_field_index("Version"), std::nullopt);
  EXPECT_EQ(update_manifest_field_index("version "), std::nullopt);
  EXPECT_EQ(stage_bundle_field_index("app_url"), 1u);
  EXPECT_EQ(stage_bundle_field_index("signature"), 8u);
  EXPECT_EQ(stage_bundle_field_index("stage"), std::nullopt);
  EXPECT_EQ(update_manifest_expecting(), "struct UpdateManifest");
  EXPECT_EQ(stage_bundle_expecting(), "struct StageBundle");
}

}  // namespace
}  // namespace vornell
