// The page script in a real web view, against the page server standing in
// for the dashboard.
#include <gtest/gtest.h>

#include "app_harness.h"
#include "shell/page_script.h"
#include "shell_test_support.h"

namespace vornell {
namespace {

using nlohmann::json;
using testing::AppRunSpec;
using testing::PageServer;
using testing::Seen;

// Any fixed 32-character string serves; the checks below look for it verbatim in the script and in
// each request's token field.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// One page-script call: the route it must hit, what the page server answers there (status, content
// type, body), what the call's promise must resolve with, and the JSON body the request must
// carry.
struct Case {
  std::string call;    // JavaScript, run on the dashboard page
  std::string route;   // "METHOD /path" it must reach
  int status;
  std::string type;
  std::string reply;
  json resolves_with;
  json sent_body;      // JSON body the server must see, or null for none
};

// Built once and shared by the page, the server's routes and the checks, which pair results with
// rows by index. The rows show how replies map to results: an array or an object body passes
// through whatever the status (the 500 row), while the 502 HTML page, the 404 JSON string and the
// 200 null each become a message naming the status.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"window.pywebview.api.goto('home')", "POST /api/desktop/goto", 200, "application/json", "{\"ok\": true}",
       {{"message", "Nav server request failed."}}, {{"target", "home"}}},
      {"window.pywebview.api.route_control('walk')", "POST /api/desktop/route_control", 200, "application/json",
       "{\"message\": \"routed\", \"extra\": 1}", {{"message", "routed"}, {"extra", 1}},
       {{"kind", "walk"}, {"target", nullptr}}},
      {"window.vornellUpdater.state()", "GET /api/desktop/update", 502, "text/html", "<h1>bad gateway</h1>",
       {{"message", "Nav server returned HTTP 502."}}, nullptr},
      {"window.vornellUpdater.check()", "POST /api/desktop/update/check", 200, "application/json", "[1, 2]",
       json::array({1, 2}), json::object()},
      {"window.vornellUpdater.install()", "POST /api/desktop/update/install", 404, "application/json", "\"text\"",
       {{"message", "Nav server returned HTTP 404."}}, json::object()},
      {"window.vornellUpdater.dismiss()", "POST /api/desktop/update/dismiss", 500, "application/json",
       "{\"status\": \"error\"}", {{"status", "error"}}, json::object()},
      {"window.vornellUpdater.open_changelog()", "POST /api/desktop/update/changelog", 200, "application/json",
       "null", {{"message", "Nav server returned HTTP 200."}}, json::object()},
  };
  return table;
}

// Runs every call in order and reports the globals and the results.
std::string dashboard_page() {
  // Each call becomes an arrow function, so the page runs them one at a time in table order.
  std::string calls;
  for (const auto& c : cases()) calls += "() => " + c.call + ",\n";
  // A call that throws still adds a result ("threw ..."), which keeps indices aligned; without the
  // updater global nothing runs and the report carries an empty results array.
  return R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const report = {origin: location.origin, updater: typeof window.vornellUpdater,
                  pywebview: typeof window.pywebview, results: []};
  if (window.vornellUpdater) {
    for (const call of [)" + calls + R"(]) {
      try { report.results.push(await call()); } catch (e) { report.results.push("threw " + e); }
    }
  }
  await fetch("/report", {method: "POST", body: JSON.stringify(report)});
})();
</script>)";
}

TEST(PageScript, InstallsTheGlobalsOnlyOnTheDashboardOriginAndSendsEachRequestAsSpecified) {
  PageServer server;
  json routes = json::object();
  // Keys are "METHOD /path", matching each row's route string.
  for (const auto& c : cases()) routes[c.route] = {{"status", c.status}, {"type", c.type}, {"body", c.reply}};
  server.write("routes.json", routes.dump());
  server.write("index.html", dashboard_page());

  // Same page on the admitted origin and on the same port under another host name.
  const std::string dashboard = server.url("127.0.0.1", "/");
  // Same server and port, but a different origin, so the script must install nothing there.
  const std::string by_name = server.url("localhost", "/");
  const std::string script = page_script(static_cast<std::uint16_t>(server.port()), kToken);
  AppRunSpec spec;
  spec.context.app_name = "page-script-test";
  spec.windows = {testing::test_window("main", dashboard, 500, 400, script),
                  testing::test_window("named", by_name, 500, 400, script)};
  // Each window posts one report, so two reports mean both pages have finished.
  spec.done = [&server] { return server.reports().size() >= 2; };
  const auto run = testing::run_app(spec);
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.finished);

  json on_dashboard, on_named;
  // Reports are split by origin: the one from localhost goes to on_named, any other to
  // on_dashboard.
  for (const auto& r : server.reports()) (r["origin"] == "http://localhost:" + std::to_string(server.port()) ? on_named : on_dashboard) = r;
  EXPECT_EQ(on_named, (json{{"origin", "http://localhost:" + std::to_string(server.port())},
                            {"updater", "undefined"}, {"pywebview", "undefined"}, {"results", json::array()}}));
  EXPECT_EQ(on_dashboard["updater"], "object");
  EXPECT_EQ(on_dashboard["pywebview"], "object");
  ASSERT_EQ(on_dashboard["results"].size(), cases().size());

  const auto requests = server.requests();
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    SCOPED_TRACE(c.call);
    EXPECT_EQ(on_dashboard["results"][i], c.resolves_with);
    // The request log also holds the page loads and the /report posts, so the request is looked up
    // by route rather than by position.
    const auto it = std::find_if(requests.begin(), requests.end(), [&](const json& r) {
      return r["method"].get<std::string>() + " " + r["path"].get<std::string>() == c.route;
    });
    ASSERT_NE(it, requests.end());
    EXPECT_EQ((*it)["token"], kToken);
    // A null sent_body stands for a request with no body; an empty JSON object still counts as a
    // body and must arrive as application/json.
    if (c.sent_body.is_null()) {
      EXPECT_TRUE((*it)["content_type"].is_null());
      EXPECT_TRUE((*it)["body"].is_null());
    } else {
      EXPECT_EQ((*it)["content_type"], "application/json");
      EXPECT_EQ(json::parse((*it)["body"].get<std::string>()), c.sent_body);
    }
  }
  // Nothing but the report and the page itself came from the other host name.
  for (const auto& r : requests) {
    // Requests that reached the server under the localhost host name must carry no token.
    if (r["host"] == "localhost:" + std::to_string(server.port())) {
      EXPECT_TRUE(r["token"].is_null());
    }
  }
}

// A page served from the bundled assets, not from the dashboard origin; the port handed to
// page_script is never contacted, so no server is needed.
TEST(PageScript, InstallsNothingOnTheAssetOrigin) {
  static constexpr char kPage[] = R"(<!doctype html><script>
    window.vornellHost.invoke("report", {updater: typeof window.vornellUpdater, pywebview: typeof window.pywebview});
  </script>)";
  auto seen = std::make_shared<Seen>();
  AppRunSpec spec;
  spec.context.app_name = "page-script-asset-test";
  // The size leaves out the array's terminating NUL.
  spec.context.assets = {{"index.html", "text/html", reinterpret_cast<const unsigned char*>(kPage), sizeof kPage - 1}};
  spec.windows = {testing::test_window("main", "index.html", 400, 300, page_script(47620, kToken))};
  spec.invoke = [seen](framework::Invoke& invoke) {
    seen->add(invoke.command(), json::parse(invoke.args_json()));
    return true;
  };
  spec.done = [seen] { return seen->count("report") > 0; };
  const auto run = testing::run_app(spec);
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_EQ(seen->args_of("report").at(0), (json{{"updater", "undefined"}, {"pywebview", "undefined"}}));
}

// Checks the generated text only; no web view runs here.
TEST(PageScript, CarriesThePortAndTokenAndLeavesNoPlaceholder) {
  const std::string script = page_script(47620, kToken);
  EXPECT_NE(script.find("window.location.origin !== \"http://127.0.0.1:47620\""), std::string::npos);
  EXPECT_NE(script.find("const TOKEN = \"0123456789abcdef0123456789abcdef\";"), std::string::npos);
  // Any '@' left in the output counts as a placeholder that was not replaced.
  EXPECT_EQ(script.find('@'), std::string::npos);
}

}  // namespace
}  // namespace vornell
