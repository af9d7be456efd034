#include "update/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

extern const unsigned char vornell_ca_bundle[];
extern const std::size_t vornell_ca_bundle_size;

namespace vornell {

namespace {

using Clock = std::chrono::steady_clock;

void init_curl_once() {
  // curl_global_init is not safe to race with other threads' first requests.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, shared with curl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  HttpsReceiver* receiver = nullptr;
  std::chrono::milliseconds read_timeout{};
  bool full_pieces = true;

  std::vector<std::byte> piece = std::vector<std::byte>(kHttpsPieceBytes);
  std::size_t piece_fill = 0;

  bool connected = false;  // the read time-out counts only once a connection stands
  Clock::time_point last_byte = Clock::now();
  curl_off_t last_dlnow = 0;

  // The floor on bytes per window: (when, bytes received by then), oldest
  // first, trimmed to the last one at or before the window's start.
  std::uint64_t min_bytes = 0;
  std::chrono::milliseconds min_bytes_window{};
  std::uint64_t received = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  bool too_slow = false;

  bool location_in_block = false;  // the header block being read names a Location
  bool head_delivered = false;
  long refused_status = 0;  // a final status of 400 or above
  bool read_timed_out = false;
  std::optional<Error> receiver_error;

  void saw_bytes() { last_byte = Clock::now(); }

  // True once a whole window since the connection brought fewer than min_bytes.
  bool below_floor(Clock::time_point now) {
    if (min_bytes == 0 || !connected) return false;
    // Samples a tenth of a second apart are fine enough for windows of seconds.
    if (samples.empty() || now - samples.back().first >= std::chrono::milliseconds(100)) {
      samples.emplace_back(now, received);
    }
    const Clock::time_point start = now - min_bytes_window;
    while (samples.size() >= 2 && samples[1].first <= start) samples.pop_front();
    if (samples.front().first > start) return false;  // not a whole window yet
    // The baseline may be a little older than the window's start, which only
    // counts a few more bytes in the window's favour.
    return received - samples.front().second < min_bytes;
  }

  bool deliver_piece() {
    if (piece_fill == 0) return true;
    Status s = receiver->on_piece(std::span<const std::byte>(piece.data(), piece_fill));
    piece_fill = 0;
    if (!s) {
      receiver_error = std::move(s).error();
      return false;
    }
    return true;
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    Status s = receiver->on_head();
    if (!s) {
      receiver_error = std::move(s).error();
      return false;
    }
    return true;
  }
};

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// curl follows every 3xx reply that names a Location, 300, 304 and 305 as
// much as 302, and counts each against the redirect limit; so each is passed
// over here alike, never taken for the final reply.
bool is_followed_redirect(long status) { return status >= 300 && status <= 399; }

// A Location header with a value; curl ignores one whose value is empty.
bool names_a_location(std::string_view line) {
  constexpr std::string_view kName = "location:";
  if (!starts_with_ignoring_case(line, kName)) return false;
  return line.substr(kName.size()).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->saw_bytes();
  ex->received += n;
  const std::string_view line(data, n);
  if (starts_with_ignoring_case(line, "http/")) {
    ex->location_in_block = false;
    return n;
  }
  if (names_a_location(line)) {
    ex->location_in_block = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;

  // The end of one reply head: an interim reply and a redirect that curl
  // follows are passed over; the first other head is the final one.
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;
  if (is_followed_redirect(status) && ex->location_in_block) return n;
  if (status >= 400) {
    ex->refused_status = status;
    return 0;
  }
  return ex->deliver_head() ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->saw_bytes();
  ex->received += n;
  if (!ex->head_delivered && !ex->deliver_head()) return 0;
  std::size_t done = 0;
  while (done < n) {
    const std::size_t take = std::min(n - done, kHttpsPieceBytes - ex->piece_fill);
    std::memcpy(ex->piece.data() + ex->piece_fill, data + done, take);
    ex->piece_fill += take;
    done += take;
    if (ex->piece_fill == kHttpsPieceBytes && !ex->deliver_piece()) return 0;
  }
  if (!ex->full_pieces && !ex->deliver_piece()) return 0;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (dlnow != ex->last_dlnow) {
    ex->last_dlnow = dlnow;
    ex->saw_bytes();
  }
  if (Status wanted = ex->receiver->still_wanted(); !wanted) {
    ex->receiver_error = std::move(wanted).error();
    return 1;
  }
  if (!ex->connected) return 0;
  const Clock::time_point now = Clock::now();
  if (now - ex->last_byte > ex->read_timeout) {
    ex->read_timed_out = true;
    return 1;
  }
  if (ex->below_floor(now)) {
    ex->too_slow = true;
    return 1;
  }
  return 0;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  ex->saw_bytes();
  if (ex->samples.empty()) ex->samples.emplace_back(Clock::now(), ex->received);
  return CURL_PREREQFUNC_OK;
}

// "30 s", or "1500 ms" when it is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpsResult https_get(std::string_view url, const HttpsOptions& options, HttpsReceiver& receiver) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {HttpsStage::request, Error("cannot create an HTTPS client")};

  Exchange ex;
  ex.curl = curl.get();
  ex.receiver = &receiver;
  ex.read_timeout = options.read_timeout;
  ex.full_pieces = options.full_pieces;
  ex.min_bytes = options.min_bytes;
  ex.min_bytes_window = options.min_bytes_window;
  const Clock::time_point started = Clock::now();

  const std::string url_text(url);
  curl_blob roots{};
  if (options.ca_bundle_pem.empty()) {
    roots.data = const_cast<unsigned char*>(vornell_ca_bundle);
    roots.len = vornell_ca_bundle_size;
  } else {
    roots.data = const_cast<char*>(options.ca_bundle_pem.data());
    roots.len = options.ca_bundle_pem.size();
  }
  roots.flags = CURL_BLOB_NOCOPY;  // both outlive the transfer

  // curl sends "Accept: */*" unless told otherwise; this request carries no header of its own
  // beyond the User-Agent.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept:"));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The embedded roots only: no compiled-in bundle file or folder of the system.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpsPieceBytes));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);

  const CURLcode code = curl_easy_perform(c);
  if (ex.receiver_error) return {HttpsStage::receiver, std::move(*ex.receiver_error)};

  if (code == CURLE_OK) {
    if (!ex.deliver_head() || !ex.deliver_piece()) {
      return {HttpsStage::receiver, std::move(*ex.receiver_error)};
    }
    return {};
  }

  // curl reports its connect time-out with the same code; only the whole
  // exchange's bound has run its full length. curl keeps time on a clock of
  // its own (the raw monotonic one), which may run a hair ahead of ours.
  constexpr auto kClockSlack = std::chrono::milliseconds(50);
  const bool out_of_time = code == CURLE_OPERATION_TIMEDOUT && options.total_timeout.count() > 0 &&
                           Clock::now() - started + kClockSlack >= options.total_timeout;
  Error failure = ex.refused_status != 0
                      ? Error("HTTP status " + std::to_string(ex.refused_status))
                  : ex.read_timed_out ? Error("no data received within the read time-out")
                  : ex.too_slow       ? Error("fewer than " + std::to_string(options.min_bytes) +
                                              " bytes received in " + duration_text(options.min_bytes_window))
                  : out_of_time ? Error("exchange not finished within " + duration_text(options.total_timeout))
                                : Error(curl_easy_strerror(code));
  if (!ex.head_delivered) return {HttpsStage::request, std::move(failure), out_of_time};
  // Bytes that arrived before the failure are the caller's, as a reader would have returned them.
  if (!ex.deliver_piece()) return {HttpsStage::receiver, std::move(*ex.receiver_error)};
  return {HttpsStage::body, std::move(failure), out_of_time};
}

}  // namespace vornell
