// Where a window with a navigation policy may go, in a real window clicked
// through the X server as a user clicks: its own origin and pages of ours
// only; other origins go to the opener, other schemes nowhere, downloads
// nowhere, and every load of its origin waits for the policy's check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_harness.h"
#include "shell_test_support.h"
#include "x11_probe.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::AppRunSpec;
using testing::PageServer;
using testing::Rect;
using testing::wait_until;
using testing::X11Probe;

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Thread-safe list of what the window handed to the opener.
class Handed {
 public:
  void add(const std::string& url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// A page that reports to its own server: once loaded ("loaded"), on every
// click ("clicked") and every 100 ms ("alive"), each report with its address,
// whether it is the top frame, and a count. A link covers the whole page.
std::string reporting_page(const std::string& link_attributes, const std::string& script = "") {
  return "<!doctype html><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%}"
         "#go{position:fixed;inset:0;display:block;background:#fff}</style>"
         "<a id=\"go\" " + link_attributes + ">go</a><script>"
         "let n = 0;"
         "const report = (what) => fetch('/report', {method: 'POST', body: JSON.stringify("
         "{what, href: location.href, top: window === top, n: n++})});"
         "document.getElementById('go').addEventListener('click', () => report('clicked'));"
         "setInterval(() => report('alive'), 100);"
         "report('loaded');" + script + "</script>";
}

// Reports once, from wherever it is shown.
constexpr char kForeignPage[] =
    "<!doctype html><meta charset=\"utf-8\"><body style=\"background:#f0f\">foreign<script>"
    "fetch('/report', {method: 'POST', body: JSON.stringify({what: 'foreign', href: location.href, "
    "top: window === top})});</script>";

struct NavigationCase {
  const char* name;
  // The start page's link attributes and script; @HOME@ and @AWAY@ stand for
  // the window's own server and the other origin's, as http://127.0.0.1:port.
  const char* link;
  const char* script;
  bool click;  // a user's click on the link starts it
  // What the opener gets (@HOME@ and @AWAY@ replaced); empty: nothing.
  const char* handed;
  // A page of the window's own origin that the window moves to; empty: it stays.
  const char* moves_to;
  // The other origin's page runs in a frame of the start page.
  bool framed = false;
};

void PrintTo(const NavigationCase& c, std::ostream* out) { *out << c.name; }

std::string fill(std::string text, const PageServer& home, const PageServer& away) {
  for (const auto& [mark, server] : {std::pair{"@HOME@", &home}, std::pair{"@AWAY@", &away}}) {
    const std::string base = server->url("127.0.0.1", "");
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += base.size()) {
      text.replace(at, std::string(mark).size(), base);
    }
  }
  return text;
}

std::optional<Rect> shown_window(const X11Probe& x, const std::string& title) {
  const unsigned long window = x.find_window(title, "\x01");
  if (!window || !x.is_viewable(window)) return std::nullopt;
  return x.geometry(window);
}

void click_at(const Rect& rect) {
  const std::string command = "xdotool mousemove " + std::to_string(rect.x + rect.width / 2) + " " +
                              std::to_string(rect.y + rect.height / 2) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

std::vector<json> reports_of(const PageServer& server, const std::string& what) {
  std::vector<json> out;
  for (const auto& r : server.reports()) {
    if (r.value("what", "") == what) out.push_back(r);
  }
  return out;
}

class PolicyWindow : public ::testing::Test {
 protected:
  // Runs the window on home's start.html until done holds, clicking the page
  // (again while no click has reached it) when click is set.
  void run(const std::function<bool()>& done, bool click, const std::string& title) {
    AppRunSpec spec;
    spec.context.app_name = "window-navigation-test";
    spec.context.assets = {{"refused.html", "text/html", bytes(kRefusedPage), sizeof kRefusedPage - 1}};
    auto window = testing::test_window(title, home_.url("127.0.0.1", "/start.html"), 420, 300);
    framework::NavigationPolicy policy;
    policy.origins = {"http://127.0.0.1:" + std::to_string(home_.port())};
    policy.refused_url = "refused.html";
    policy.open_elsewhere = [handed = handed_](const std::string& url) { handed->add(url); };
    policy.check = check_;
    window.navigation = policy;
    spec.windows = {window};
    spec.invoke = [seen = seen_](framework::Invoke& invoke) {
      seen->add(invoke.command(), json::parse(invoke.args_json()));
      return true;
    };
    X11Probe x;
    bool clicked = !click;
    spec.done = [&] {
      if (!clicked) {
        const auto rect = shown_window(x, title);
        if (!rect || reports_of(home_, "loaded").empty()) return false;
        // The link, white, fills the page once it is drawn: ready for a click.
        if (x.count_colour(*rect, 0xffffff) < rect->width * rect->height / 2) return false;
        // Clicked again only when nothing shows that the click arrived: a
        // second one would start a second navigation.
        const auto arrived = [&] { return !reports_of(home_, "clicked").empty() || !handed_->urls().empty(); };
        if (!arrived()) {
          click_at(*rect);
          wait_until(arrived, 30s);
          return false;
        }
        clicked = true;
      }
      return done();
    };
    const auto result = testing::run_app(std::move(spec));
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(result.finished);
  }

  // True once the start page has reported alive `more` times after `mark`
  // reports were in: a page still in the window keeps reporting.
  bool start_page_lives_on(std::size_t mark, std::size_t more = 5) const {
    return reports_of(home_, "alive").size() >= mark + more;
  }

  static constexpr char kRefusedPage[] =
      "<!doctype html><meta charset=\"utf-8\">refused<script>"
      "window.vornellHost.invoke('refused', {href: location.href});</script>";

  PageServer home_;
  PageServer away_;
  std::shared_ptr<Handed> handed_ = std::make_shared<Handed>();
  std::shared_ptr<testing::Seen> seen_ = std::make_shared<testing::Seen>();
  std::function<void(const std::string&, std::function<void(bool)>)> check_;
};

class WindowNavigation : public PolicyWindow, public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(WindowNavigation, StaysOnItsOriginAndHandsOtherOriginsToTheOpener) {
  const NavigationCase& c = GetParam();
  home_.write("start.html", reporting_page(fill(c.link, home_, away_), fill(c.script, home_, away_)));
  home_.write("other.html", reporting_page("href=\"#\""));
  home_.write("routes.json", json{{"GET /hop", {{"status", 302}, {"type", "text/plain"}, {"body", "away"},
                                                {"headers", {{"Location", away_.url("127.0.0.1", "/page.html")}}}}}}
                                 .dump());
  away_.write("page.html", kForeignPage);
  const std::string handed = fill(c.handed, home_, away_);
  const std::string moves_to = fill(c.moves_to, home_, away_);

  std::optional<std::size_t> mark;
  run([&] {
    if (!moves_to.empty()) {
      for (const auto& r : reports_of(home_, "loaded")) {
        if (r["href"] == moves_to && r["top"] == true) return true;
      }
      return false;
    }
    if (!mark) {
      // The event that shows the navigation was dealt with.
      if (!handed.empty() && handed_->urls().empty()) return false;
      if (c.framed && reports_of(away_, "foreign").empty()) return false;
      mark = reports_of(home_, "alive").size();
    }
    return start_page_lives_on(*mark);
  }, c.click, std::string("navigation-") + c.name);

  EXPECT_EQ(handed_->urls(), handed.empty() ? std::vector<std::string>{} : std::vector<std::string>{handed});
  for (const auto& r : reports_of(away_, "foreign")) {
    EXPECT_EQ(r["top"], false) << "the other origin's page took the window: " << r.dump();
  }
  if (c.framed) EXPECT_FALSE(reports_of(away_, "foreign").empty()) << "frames of other origins still load";
  if (moves_to.empty()) {
    for (const auto& r : reports_of(home_, "loaded")) EXPECT_EQ(r["href"], home_.url("127.0.0.1", "/start.html"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WindowNavigation,
    ::testing::Values(
        NavigationCase{"Link", "href=\"@AWAY@/page.html\"", "", true, "@AWAY@/page.html", ""},
        NavigationCase{"ScriptLocation", "href=\"#\"", "location.assign('@AWAY@/page.html');", false,
                       "@AWAY@/page.html", ""},
        NavigationCase{"MetaRefresh", "href=\"#\"",
                       "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                       "m.content = '0;url=@AWAY@/page.html'; document.head.appendChild(m);",
                       false, "@AWAY@/page.html", ""},
        NavigationCase{"FormPost", "href=\"#\"",
                       "const f = document.createElement('form'); f.method = 'post';"
                       "f.action = '@AWAY@/page.html'; document.body.appendChild(f); f.submit();",
                       false, "@AWAY@/page.html", ""},
        NavigationCase{"RedirectFromItsOwnOrigin", "href=\"@HOME@/hop\"", "", true, "@AWAY@/page.html", ""},
        NavigationCase{"TargetBlank", "href=\"@AWAY@/page.html\" target=\"_blank\"", "", true, "@AWAY@/page.html",
                       ""},
        NavigationCase{"WindowOpen", "href=\"#\"",
                       "document.getElementById('go').addEventListener('click', (e) => {"
                       "e.preventDefault(); window.open('@AWAY@/page.html'); });",
                       true, "@AWAY@/page.html", ""},
        NavigationCase{"Mailto", "href=\"mailto:someone@example.com\"", "", true, "mailto:someone@example.com", ""},
        NavigationCase{"OtherScheme", "href=\"vornell-test-scheme:anything\"", "", true, "", ""},
        NavigationCase{"FileScheme", "href=\"file:///etc/hostname\"", "", true, "", ""},
        NavigationCase{"ItsOwnOrigin", "href=\"@HOME@/other.html\"", "", true, "", "@HOME@/other.html"},
        NavigationCase{"ItsOwnOriginInANewWindow", "href=\"@HOME@/other.html\" target=\"_blank\"", "", true, "",
                       "@HOME@/other.html"},
        NavigationCase{"FrameOfAnotherOrigin", "href=\"#\"",
                       "const f = document.createElement('iframe'); f.src = '@AWAY@/page.html';"
                       "document.body.appendChild(f);",
                       false, "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Regular files under folder, as paths relative to it.
std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

struct DownloadCase {
  const char* name;
  const char* link;
  const char* path;  // what the server is asked for
};

void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class WindowDownloads : public PolicyWindow, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(WindowDownloads, SaveNothing) {
  const DownloadCase& c = GetParam();
  const fs::path home = std::getenv("HOME");
  const auto before = files_under(home);
  home_.write("start.html", reporting_page(c.link));
  home_.write("file.txt", "saved by a page");
  const json attachment = {{"status", 200}, {"type", "application/octet-stream"}, {"body", "saved by a reply"},
                           {"headers", {{"Content-Disposition", "attachment; filename=\"reply.bin\""}}}};
  json text_attachment = attachment;
  text_attachment["type"] = "text/plain";
  home_.write("routes.json", json{{"GET /attachment", attachment}, {"GET /text-attachment", text_attachment}}.dump());

  std::optional<std::size_t> mark;
  run([&] {
    if (!mark) {
      bool asked = false;
      for (const auto& r : home_.requests()) asked = asked || r["path"] == c.path;
      if (!asked) return false;
      mark = reports_of(home_, "alive").size();
    }
    return start_page_lives_on(*mark, 10);
  }, true, std::string("download-") + c.name);

  EXPECT_EQ(files_under(home), before);
  EXPECT_TRUE(handed_->urls().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowDownloads,
                         ::testing::Values(DownloadCase{"DownloadAttribute", "href=\"/file.txt\" download", "/file.txt"},
                                           DownloadCase{"AttachmentReply", "href=\"/attachment\"", "/attachment"},
                                           DownloadCase{"TextAttachmentReply", "href=\"/text-attachment\"",
                                                        "/text-attachment"}),
                         [](const auto& info) { return std::string(info.param.name); });

bool asked_for(const PageServer& server, const std::string& path) {
  for (const auto& r : server.requests()) {
    if (r["path"] == path) return true;
  }
  return false;
}

TEST_F(PolicyWindow, EveryLoadOfItsOriginWaitsForTheCheckAndARefusalShowsOurPageInstead) {
  home_.write("start.html", reporting_page("href=\"/second.html\""));
  home_.write("second.html", reporting_page("href=\"#\""));
  std::mutex mutex;
  std::vector<std::pair<std::string, std::function<void(bool)>>> asked;
  check_ = [&](const std::string& url, std::function<void(bool)> answer) {
    std::lock_guard lock(mutex);
    asked.emplace_back(url, std::move(answer));
  };
  // Answers the check for url once it is asked, after looking whether the
  // server was asked first.
  std::vector<std::string> served_before_answer;
  const auto answer = [&](const std::string& path, bool allowed) {
    std::function<void(bool)> pending;
    {
      std::lock_guard lock(mutex);
      for (auto& [url, fn] : asked) {
        if (url == home_.url("127.0.0.1", path) && fn) pending = std::exchange(fn, nullptr);
      }
    }
    if (!pending) return false;
    if (asked_for(home_, path)) served_before_answer.push_back(path);
    pending(allowed);
    return true;
  };
  bool start_answered = false;
  std::thread answers([&] {
    start_answered = wait_until([&] { return answer("/start.html", true); }, 60s);
  });
  bool second_answered = false;
  run([&] {
    if (!second_answered) second_answered = answer("/second.html", false);
    return second_answered && seen_->count("refused") > 0;
  }, true, "navigation-check");
  answers.join();

  EXPECT_TRUE(start_answered);
  EXPECT_TRUE(served_before_answer.empty()) << served_before_answer.front();
  EXPECT_FALSE(asked_for(home_, "/second.html"));
  ASSERT_EQ(seen_->count("refused"), 1u);
  EXPECT_EQ(seen_->args_of("refused")[0]["href"], "vornell://app/refused.html");
}

}  // namespace
}  // namespace vornell
