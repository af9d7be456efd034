/*
 * Checks the install_layout helpers: the path builders for the entries of an install root, the
 * readers of one-line layout files, and the helpers that tell app folders from transient
 * leftovers. Every path builder works on its argument alone; nothing is created on disk except in
 * the reader test, which writes current.txt into a scratch folder before each read. The reader
 * trims white space, including multi-byte Unicode white space, and fails on bytes that are not
 * UTF-8.
 */
#include "install/install_layout.h"

#include <fstream>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
namespace layout = install_layout;

TEST(InstallLayoutTest, NamesEveryEntryOfTheRoot) {
  const fs::path root = "/opt/vornell";
  const fs::path app = layout::app_dir(root, "01.2.3");
  const fs::path runtime = layout::runtime_dir(root, "runtime-0123456789ab");
  EXPECT_EQ(app, "/opt/vornell/app-01.2.3");  // the version stays as written
  EXPECT_EQ(runtime, "/opt/vornell/runtime-0123456789ab");
  EXPECT_EQ(layout::launcher_path(root), "/opt/vornell/vornell");
  EXPECT_EQ(layout::current_file(root), "/opt/vornell/current.txt");
  EXPECT_EQ(layout::current_tmp_file(root), "/opt/vornell/current.txt.tmp");
  // The suffix goes onto the folder name, so the zip is placed beside app-01.2.3 and not inside
  // it.
  EXPECT_EQ(layout::zip_tmp_path(app), "/opt/vornell/app-01.2.3.zip.tmp");
  EXPECT_EQ(layout::staging_path(runtime), "/opt/vornell/runtime-0123456789ab.staging");
  // app_program appends vornell-app to whatever folder it is given, so it works on a staging
  // folder too.
  EXPECT_EQ(layout::app_program(layout::staging_path(app)), "/opt/vornell/app-01.2.3.staging/vornell-app");
  EXPECT_EQ(layout::stack_script(app), "/opt/vornell/app-01.2.3/app/stack.py");
  EXPECT_EQ(layout::runtime_file(app), "/opt/vornell/app-01.2.3/runtime.txt");
  EXPECT_EQ(layout::runtime_interpreter(runtime), "/opt/vornell/runtime-0123456789ab/bin/python3");
  // current_text adds the app- prefix and a line break to the bare version; the readers trim that
  // break off again.
  EXPECT_EQ(layout::current_text("1.2.3"), "app-1.2.3\n");
  EXPECT_EQ(layout::runtime_text("runtime-0123456789ab"), "runtime-0123456789ab\n");
}

TEST(InstallLayoutTest, ReadersTrimWhatOtherToolsAddAndRefuseNonUtf8) {
  testing::ScratchDir dir;
  struct Case {
    std::string bytes;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"app-1.2.3\r\n", true, "app-1.2.3"},
      {"runtime-0123456789ab   \n", true, "runtime-0123456789ab"},
      {"\xc2\xa0" "app-1.2.3\xe2\x80\xa8", true, "app-1.2.3"},
      {"app-1.2.3\xff\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::ofstream(dir.path() / "current.txt", std::ios::binary) << c.bytes;
    auto text = layout::read_layout_text(dir.path() / "current.txt");
    ASSERT_EQ(text.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_EQ(text.error().render(), "stream did not contain valid UTF-8");
    }
  }
}

TEST(InstallLayoutTest, TellsAppFoldersAndTransientLeftoversApart) {
  EXPECT_EQ(layout::version_of_app_folder("app-1.2.3"), "1.2.3");
  // The app- prefix is matched case-sensitively.
  EXPECT_EQ(layout::version_of_app_folder("App-1.2.3"), "");
  // The staging suffix stays in the returned version; only is_transient_name marks such a name as
  // a leftover.
  EXPECT_EQ(layout::version_of_app_folder("app-1.2.3.staging"), "1.2.3.staging");
  EXPECT_TRUE(layout::is_transient_name("app-1.2.3.staging"));
  EXPECT_TRUE(layout::is_transient_name("runtime-0123456789ab.zip.tmp"));
  // Suffix matching is case-sensitive as well.
  EXPECT_FALSE(layout::is_transient_name("app-1.2.3.STAGING"));
  EXPECT_FALSE(layout::is_transient_name("data"));
}

}  // namespace
}  // namespace vornell
