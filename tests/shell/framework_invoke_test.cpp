// The framework's invoke API in a real WebKitGTK window: answers, rejections,
// and which pages get it at all.
#include <gtest/gtest.h>

#include "app_harness.h"
#include "framework/invoke.h"
#include "shell_test_support.h"

namespace vornell {
namespace {

using nlohmann::json;
using testing::AppRunSpec;
using testing::PageServer;
using testing::Seen;

// Makes six calls in turn, awaiting each one and recording its value or its rejection. It then
// sends the whole list as one "report" call, and the test ends as soon as the dispatcher has seen
// it.
constexpr const char* kCallsPage = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const calls = [["echo", {"a": [1, "x"]}], ["fail", null], ["nothing_here", null],
                 ["needs_state", null], ["silent", null], ["echo", undefined]];
  const out = [];
  for (const [command, args] of calls) {
    try { out.push({command, ok: true, value: await window.vornellHost.invoke(command, args)}); }
    catch (error) { out.push({command, ok: false, error}); }
  }
  await window.vornellHost.invoke("report", out);
})();
</script>)";

// Records every call, then answers it according to its command. Returning true means the call was
// handled, even when it is left without a reply. Returning false hands the call back to the
// framework, which rejects it with unknown_command_text, as the expected report shows for
// nothing_here.
bool answer(framework::Invoke& invoke, Seen& seen) {
  seen.add(invoke.command(), json::parse(invoke.args_json()));
  const std::string& c = invoke.command();
  if (c == "echo") {
    // The arguments go back as they came, so echo returns them unchanged; for the call made with
    // undefined arguments, the page receives null.
    invoke.resolve(invoke.args_json());
  } else if (c == "fail") {
    // The rejection is JSON text, so the page's error is the plain string nope.
    invoke.reject("\"nope\"");
  } else if (c == "needs_state") {
    // No state named sup is managed in this run, so the lookup fails and the page gets the error's
    // message.
    auto state = invoke.state<int>("sup");
    if (!state) invoke.reject(state.error().message());
  } else if (c == "ping") {
    invoke.resolve("\"pong\"");
  } else if (c != "silent" && c != "report") {
    // The expected report shows that silent, which is handled with no reply, still settles in the
    // page with the value null.
    return false;
  }
  return true;
}

TEST(FrameworkInvoke, AnswersEachCallWithItsReplyOrRejection) {
  auto seen = std::make_shared<Seen>();
  // The asset holds raw bytes and a length; the length is taken without the literal's terminating
  // null.
  const unsigned char* page = reinterpret_cast<const unsigned char*>(kCallsPage);
  AppRunSpec spec;
  spec.context.app_name = "invoke-test";
  spec.context.assets = {{"calls.html", "text/html", page, std::char_traits<char>::length(kCallsPage)}};
  spec.windows = {testing::test_window("main", "calls.html", 400, 300)};
  spec.invoke = [seen](framework::Invoke& invoke) { return answer(invoke, *seen); };
  // Polled from the harness's watcher thread, so it only reads the shared store, which takes its
  // own lock.
  spec.done = [seen] { return seen->count("report") > 0; };
  const auto run = testing::run_app(spec);
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.finished);

  const json expected = json::array({
      {{"command", "echo"}, {"ok", true}, {"value", {{"a", {1, "x"}}}}},
      {{"command", "fail"}, {"ok", false}, {"error", "nope"}},
      {{"command", "nothing_here"}, {"ok", false}, {"error", framework::unknown_command_text("nothing_here")}},
      {{"command", "needs_state"}, {"ok", false},
       {"error", framework::state_not_managed_text("needs_state", "sup")}},
      {{"command", "silent"}, {"ok", true}, {"value", nullptr}},
      {{"command", "echo"}, {"ok", true}, {"value", nullptr}},
  });
  // at(0) turns a missing report into a test failure instead of undefined behaviour.
  EXPECT_EQ(seen->args_of("report").at(0), expected);
  EXPECT_EQ(framework::unknown_command_text("nothing_here"), "unknown command nothing_here");
  EXPECT_EQ(framework::state_not_managed_text("needs_state", "sup"),
            "state not managed for parameter sup of command needs_state");
}

// Reports what a page (or frame) sees to the page server, and tries the
// invoke API both through the global and by posting the bridge's DOM event
// itself, as a hostile page could.
constexpr const char* kProbePage = R"(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const report = {origin: location.origin, top: window.top === window, host: typeof window.vornellHost};
  if (window.vornellHost) {
    try { report.ping = await window.vornellHost.invoke("ping"); } catch (e) { report.ping = "rejected: " + e; }
  }
  report.forged = await new Promise((resolve) => {
    document.addEventListener("vornell-host-reply", (e) => resolve(JSON.parse(e.detail)), {once: true});
    document.dispatchEvent(new CustomEvent("vornell-host-request",
        {detail: JSON.stringify({id: 777, command: "ping", args: null})}));
    // A top frame always gets an answer, however slow the machine; only a
    // frame without the bridge is given up on.
    setTimeout(() => resolve("no reply"), window.top === window ? 60000 : 1500);
  });
  await fetch("/report", {method: "POST", body: JSON.stringify(report)});
  const frame = new URLSearchParams(location.search).get("frame");
  if (frame) {
    const f = document.createElement("iframe");
    f.src = frame;
    document.body.appendChild(f);
  }
})();
</script></body>)";

TEST(FrameworkInvoke, IsOfferedOnlyToTopFramesOfAdmittedOrigins) {
  PageServer server;
  server.write("probe.html", kProbePage);
  const std::string admitted = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string other = "http://localhost:" + std::to_string(server.port());

  auto seen = std::make_shared<Seen>();
  AppRunSpec spec;
  spec.context.app_name = "origin-test";
  spec.context.invoke_origins = {admitted};
  // The admitted page loads the probe from the other origin into an iframe through its frame
  // parameter. Together with the second window this gives three reports: the admitted top page,
  // the other origin as a frame, and the other origin as a top page.
  spec.windows = {
      testing::test_window("admitted", admitted + "/probe.html?frame=" + other + "/probe.html", 400, 300),
      testing::test_window("other", other + "/probe.html", 400, 300),
  };
  spec.invoke = [seen](framework::Invoke& invoke) { return answer(invoke, *seen); };
  // One report is expected for each of the three page contexts described above.
  spec.done = [&server] { return server.reports().size() >= 3; };
  const auto run = testing::run_app(spec);
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.finished);

  struct Case {
    std::string origin;
    bool top;
    json expected;
  };
  // In an admitted top frame, a forged DOM event is answered like a real call and carries back the
  // id the page chose, 777.
  const json forged_ok = {{"id", 777}, {"ok", true}, {"value", "pong"}};
  const std::vector<Case> cases = {
      {admitted, true, {{"origin", admitted}, {"top", true}, {"host", "object"}, {"ping", "pong"}, {"forged", forged_ok}}},
      {other, false, {{"origin", other}, {"top", false}, {"host", "undefined"}, {"forged", "no reply"}}},
      {other, true,
       {{"origin", other}, {"top", true}, {"host", "undefined"},
        {"forged", {{"id", 777}, {"ok", false}, {"error", "origin not admitted"}}}}},
  };
  const auto reports = server.reports();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + (c.top ? " top" : " frame"));
    // Reports arrive in no fixed order, so each case is found by its origin and its top flag.
    const auto it = std::find_if(reports.begin(), reports.end(), [&](const json& r) {
      return r.value("origin", "") == c.origin && r.value("top", false) == c.top;
    });
    ASSERT_NE(it, reports.end());
    EXPECT_EQ(*it, c.expected);
  }
  // Only the admitted page's two calls reached the dispatcher.
  EXPECT_EQ(seen->count("ping"), 2u);
}

}  // namespace
}  // namespace vornell
