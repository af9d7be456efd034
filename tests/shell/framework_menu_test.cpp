// Menu texts set from worker threads reach the widgets through the loop.
#include <gtest/gtest.h>

#include <thread>

#include "framework/app.h"

namespace vornell {
namespace {

// A worker thread sets the item's text 51 times, then asks the loop to exit. Inside setup the item
// still shows its first text, because text set from another thread only takes effect on the loop
// later. In the end the item shows the last text queued.
TEST(FrameworkMenu, TextsSetFromOtherThreadsAreAppliedInOrderOnTheLoop) {
  // A context built from an app name, with every other option left empty.
  auto context = framework::build_context({"menu-test", {}, "", {}});
  ASSERT_TRUE(context.ok());
  std::shared_ptr<framework::MenuItem> item;
  std::string text_during_setup;
  framework::AppBuilder builder;
  builder.setup([&](framework::App& app) -> Status {
    auto made = app.create_menu_item("update", "Check for Updates (v0.1.3)");
    if (!made) return std::move(made).error();
    item = *made;
    auto menu = app.create_menu({item});
    if (!menu) return std::move(menu).error();
    // The detached thread holds its own shared_ptr copy of the item, so the item outlives setup's
    // frame.
    std::thread([handle = app.handle(), item = item] {
      for (int i = 1; i <= 50; ++i) (void)item->set_text("Downloading\u2026 " + std::to_string(i) + "%");
      (void)item->set_text("Restart to Update (v0.1.4 Ready)");
      handle->exit(0);
    }).detach();
    // Read on the main thread before the loop runs, so none of the worker's texts can have been
    // applied yet.
    text_during_setup = item->text();
    return {};
  });
  auto run = builder.run(std::move(*context));
  ASSERT_TRUE(run.ok()) << run.error().render();
  EXPECT_EQ(*run, 0);
  EXPECT_EQ(text_during_setup, "Check for Updates (v0.1.3)");
  // The exit request was queued after the last text, so the loop applied it first.
  EXPECT_EQ(item->text(), "Restart to Update (v0.1.4 Ready)");
}

// A second create_menu with an item that is already in a menu fails, and its rendered error names
// the item's id.
TEST(FrameworkMenu, AnItemJoinsOneMenuOnly) {
  auto context = framework::build_context({"menu-test", {}, "", {}});
  ASSERT_TRUE(context.ok());
  std::string second_menu_error;
  framework::AppBuilder builder;
  builder.setup([&](framework::App& app) -> Status {
    auto item = app.create_menu_item("toggle", "Show / Hide Vornell");
    if (!item) return std::move(item).error();
    auto first = app.create_menu({*item, framework::MenuSeparator{}});
    if (!first) return std::move(first).error();
    auto second = app.create_menu({*item});
    second_menu_error = second ? "" : second.error().render();
    // Ends the run from inside setup, so the loop stops with no worker thread.
    app.exit(0);
    return {};
  });
  auto run = builder.run(std::move(*context));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(second_menu_error, "menu item toggle is in a menu already");
}

// A setup error ends run() with a failed result, and its text is prefixed with "application setup
// failed: ".
TEST(FrameworkSetup, AFailedSetupEndsTheRunWithItsError) {
  auto context = framework::build_context({"setup-test", {}, "", {}});
  ASSERT_TRUE(context.ok());
  framework::AppBuilder builder;
  builder.setup([](framework::App&) -> Status { return Error("no window for you"); });
  auto run = builder.run(std::move(*context));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().render(), "application setup failed: no window for you");
}

TEST(FrameworkContext, AMissingOrBrokenIconAssetIsAnError) {
  // sizeof counts the literal's terminating null, hence the minus one in the asset's length below.
  static const unsigned char kNotPng[] = "not a png";
  struct Case {
    std::string name;
    std::vector<framework::Asset> assets;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing", {}, "icon asset icon.png missing"},
      // The innermost text is the image library's own; only our part is fixed.
      {"broken", {{"icon.png", "image/png", kNotPng, sizeof kNotPng - 1}}, "decoding the default icon: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = framework::build_context({"icon-test", c.assets, "icon.png", {}});
    ASSERT_FALSE(context.ok());
    // Compares only the first expected.size() characters, so a longer tail after the fixed text is
    // accepted.
    EXPECT_EQ(context.error().render().substr(0, c.expected.size()), c.expected);
  }
}

}  // namespace
}  // namespace vornell
