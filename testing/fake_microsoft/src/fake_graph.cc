// Graph's calendar routes of the fake Microsoft.
#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

#include "base/url.h"
#include "fake_microsoft/fake_microsoft.h"

namespace qm::testing {
namespace {

// The Windows names the fake answers times in; others get UTC, as Graph
// answers a preference it does not know.
const char* fake_iana_of(const std::string& windows) {
  // Matching is exact and case-sensitive. A name outside this table yields null, and calendar_view
  // then leaves the times as they are stored.
  static const std::pair<const char*, const char*> kKnown[] = {
      {"UTC", "Etc/UTC"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"GMT Standard Time", "Europe/London"},
      {"Tokyo Standard Time", "Asia/Tokyo"}};
  for (const auto& [name, iana] : kKnown)
    if (windows == name) return iana;
  return nullptr;
}

// The zone of the request's `Prefer: outlook.timezone="..."`.
std::optional<std::string> preferred_zone(const FakeRequest& request) {
  const std::string opening = "outlook.timezone=\"";
  for (const auto& [name, value] : request.headers) {
    if (name.size() != 6 || (name != "Prefer" && name != "prefer")) continue;
    // The length check keeps the opening's own quote from passing as the closing one, which would
    // make the count below wrap around. The value outlook.timezone="Tokyo Standard Time" yields
    // Tokyo Standard Time.
    if (value.rfind(opening, 0) != 0 || value.size() < opening.size() + 1 || value.back() != '"')
      continue;
    return value.substr(opening.size(), value.size() - opening.size() - 1);
  }
  return std::nullopt;
}

// A stored UTC time in the preferred zone, written as Graph writes it.
void in_zone(Json& time, const std::string& windows, const char* iana) {
  // Times stored in another zone stay untouched, and so do those without a string dateTime.
  if (!time.is_object() || time.value("timeZone", "") != "UTC" || !time["dateTime"].is_string())
    return;
  // The first 19 characters are the date and time to the second, so a stored fraction is cut off
  // before parsing. With W. Europe Standard Time, 2024-01-15T09:00:00.0000000 becomes
  // 2024-01-15T10:00:00.0000000, as Berlin is an hour ahead in winter.
  const std::string text = time["dateTime"].get<std::string>().substr(0, 19);
  std::istringstream in(text);
  date::sys_seconds at;
  in >> date::parse("%Y-%m-%dT%H:%M:%S", at);
  // Text that doesn't parse leaves both members unchanged, so dateTime and timeZone never
  // disagree.
  if (in.fail()) return;
  const date::zoned_seconds zoned(date::locate_zone(iana), at);
  time["dateTime"] = date::format("%Y-%m-%dT%H:%M:%S", zoned.get_local_time()) + ".0000000";
  time["timeZone"] = windows;
}

// A sub-request the mailbox answers.
bool mailbox_url(const Json& url) {
  // The url must already be known to be a string, because get_ref throws on another type; batch
  // checks that first. Batch urls are relative to the version, hence no /v1.0 in the prefixes.
  const std::string& text = url.get_ref<const std::string&>();
  for (const char* prefix : {"/me/messages", "/me/mailFolders", "/me/outlook/"})
    if (text.rfind(prefix, 0) == 0) return true;
  return false;
}

FakeReply graph_error(int status, const char* code, const char* message) {
  return FakeReply::json(Json{{"error", {{"code", code}, {"message", message}}}}, status);
}

}  // namespace

void FakeMicrosoft::add_event(Json event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so a test can walk it while server threads add events.
std::vector<Json> FakeMicrosoft::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void FakeMicrosoft::expire_access_token(const std::string& token) {
  std::lock_guard lock(mu_);
  expired_.insert(token);
}

// The caller must hold mu_. Each call counts one Graph request, refused ones included, so a
// handler calls it once, before any other work.
std::optional<FakeReply> FakeMicrosoft::graph_refusal_locked(const FakeRequest& request) {
  const auto bearer = request.bearer();
  ++graph_requests_;
  // Expiring the token before the checks below makes this very request the first one refused. A
  // count of 0 never matches, since the counter is already at least 1 here.
  if (bearer && behaviour_.expire_token_at == graph_requests_) expired_.insert(*bearer);
  if (!bearer || access_owner_.count(*bearer) == 0)
    return graph_error(401, "InvalidAuthenticationToken", "Access token is empty.");
  if (expired_.count(*bearer) > 0)
    return graph_error(401, "InvalidAuthenticationToken",
                       "Lifetime validation failed, the token is expired.");
  return std::nullopt;
}

FakeReply FakeMicrosoft::mailbox_settings(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  if (auto refused = graph_refusal_locked(request)) return std::move(*refused);
  Json reply{{"@odata.context", base_url() + "/v1.0/$metadata#users('me')/mailboxSettings"}};
  if (behaviour_.mailbox_time_zone) reply["timeZone"] = *behaviour_.mailbox_time_zone;
  return FakeReply::json(reply);
}

// Pages through events_ in stored order, with `$skip` as the only cursor. With 25 events and
// `$top=10` the next links carry `$skip=10` and then `$skip=20`, and the third page has no link.
FakeReply FakeMicrosoft::calendar_view(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  if (auto refused = graph_refusal_locked(request)) return std::move(*refused);
  // Only the presence of the window is checked; its values don't filter the events.
  for (const char* needed : {"startDateTime", "endDateTime"}) {
    if (!request.query_value(needed))
      return graph_error(400, "ErrorInvalidParameter",
                         "This request requires a time window specified by the query string "
                         "parameters StartDateTime and EndDateTime.");
  }
  size_t top = 10;
  if (const std::string* asked = request.query_value("$top")) {
    // Four digits at most, all decimal, so stoul can neither throw nor overflow.
    if (asked->empty() || asked->size() > 4 ||
        asked->find_first_not_of("0123456789") != std::string::npos)
      return graph_error(400, "BadRequest", "Invalid $top value.");
    // Zero is raised to 1: each page must advance, and top is a divisor further down.
    top = std::max<size_t>(1, std::stoul(*asked));
  }
  size_t skip = 0;
  if (const std::string* from = request.query_value("$skip")) {
    if (from->empty() || from->size() > 9 ||
        from->find_first_not_of("0123456789") != std::string::npos)
      return graph_error(400, "BadRequest", "Invalid $skip value.");
    // Clamping to the number of events keeps end from falling below skip; a start past the last
    // event gives an empty page without a next link.
    skip = std::min<size_t>(std::stoul(*from), events_.size());
  }
  const size_t end = std::min(events_.size(), skip + top);
  Json page{{"value", Json::array()}};
  const auto zone = preferred_zone(request);
  const char* iana = zone ? fake_iana_of(*zone) : nullptr;
  for (size_t i = skip; i < end; ++i) {
    // Works on a copy, so the stored event keeps its UTC times for requests that prefer another
    // zone.
    Json item = events_[i];
    if (iana && item.is_object()) {
      if (item.contains("start")) in_zone(item["start"], *zone, iana);
      if (item.contains("end")) in_zone(item["end"], *zone, iana);
    }
    page["value"].push_back(std::move(item));
  }
  if (end < events_.size()) {
    url::FormPairs pairs;
    // The other parameters are repeated in the link, while the old `$skip` is dropped so that the
    // link holds just the new one.
    for (const auto& pair : request.query)
      if (pair.first != "$skip") pairs.push_back(pair);
    pairs.emplace_back("$skip", std::to_string(end));
    // The page number is derived from the offset: skip 20 with top 10 is page 3. This holds as
    // long as the client keeps the same `$top` from page to page.
    const bool off = behaviour_.off_graph_page != 0 && skip / top + 1 == behaviour_.off_graph_page;
    const std::string origin = off                                   ? behaviour_.off_graph_origin
                               : behaviour_.next_link_origin.empty() ? base_url()
                                                                     : behaviour_.next_link_origin;
    page["@odata.nextLink"] = origin + request.path + "?" + url::form_encode(pairs);
  }
  FakeReply reply = FakeReply::json(page);
  return reply;
}

FakeReply FakeMicrosoft::create_event(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  if (auto refused = graph_refusal_locked(request)) return std::move(*refused);
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object and so
  // ends in the 400 below.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("start") || !body.contains("end"))
    return graph_error(400, "ErrorInvalidRequest", "Your request can't be completed.");
  if (body.contains("transactionId")) {
    // A repeated transaction gives back the event it made the first time.
    for (const Json& stored : events_) {
      if (stored.value("transactionId", Json()) == body["transactionId"])
        return FakeReply::json(stored, 201);
    }
  }
  // serial_ also seeds the shuffle in batch, so ids are unique but not necessarily consecutive.
  body["id"] = "AAMkAGI2-" + std::to_string(++serial_);
  events_.push_back(body);
  return FakeReply::json(body, 201);
}

FakeReply FakeMicrosoft::schedule(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  if (auto refused = graph_refusal_locked(request)) return std::move(*refused);
  // A scripted reply is sent before the body is looked at, so even a malformed request receives
  // it.
  if (behaviour_.schedule_reply) return FakeReply::json(*behaviour_.schedule_reply);
  Json body = Json::parse(request.body, nullptr, false);
  // Indexing a missing member yields null, which fails the array test. The empty test protects the
  // [0] below.
  if (!body.is_object() || !body["schedules"].is_array() || body["schedules"].empty())
    return graph_error(400, "ErrorInvalidRequest", "schedules is required.");
  Json items = Json::array();
  for (const Json& event : events_) {
    if (!event.is_object()) continue;
    // Start and end go out as stored; the Prefer zone is not applied here.
    items.push_back(Json{{"status", event.value("showAs", "busy")},
                         {"start", event.value("start", Json())},
                         {"end", event.value("end", Json())}});
  }
  return FakeReply::json(Json{{"value", Json::array({Json{{"scheduleId", body["schedules"][0]},
                                                          {"availabilityView", ""},
                                                          {"scheduleItems", items}}})}});
}

// Holds mu_ for the whole batch, so no other request can change the mailbox between two of its
// items.
FakeReply FakeMicrosoft::batch(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  if (auto refused = graph_refusal_locked(request)) return std::move(*refused);
  // Posts refused for their token are not counted. The 503 leaves before any scripted answer is
  // taken, so a retry still finds them all.
  if (++batch_posts_ == behaviour_.fail_batch_post)
    return graph_error(503, "ServiceUnavailable", "The service is temporarily unavailable.");
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["requests"].is_array() || body["requests"].size() > 20)
    return graph_error(400, "BadRequest", "Invalid batch payload.");
  Json responses = Json::array();
  size_t index = 0;
  for (const Json& item : body["requests"]) {
    // An id that is missing or not a string is looked up in the script as an empty string.
    const std::string id = item.is_object() && item.value("id", Json()).is_string()
                               ? item["id"].get<std::string>()
                               : std::string();
    Json answer;
    auto scripted = behaviour_.batch_script.find(id);
    // An answer by place wins over one by id, and both win over the mailbox. Places restart with
    // every POST, whereas a scripted answer is used up.
    if (index < behaviour_.batch_answers.size()) {
      answer = behaviour_.batch_answers[index];
    } else if (scripted != behaviour_.batch_script.end() && !scripted->second.empty()) {
      answer = scripted->second.front();
      scripted->second.erase(scripted->second.begin());
    } else if (item.is_object() && item.value("url", Json()).is_string() &&
               item.value("method", Json()).is_string() && mailbox_url(item["url"])) {
      // Served as the mailbox serves it on its own.
      const std::string url = item["url"].get<std::string>();
      FakeRequest sub;
      sub.method = "GET";
      sub.target = "/v1.0" + url;
      const size_t mark = url.find('?');
      // For /me/messages?$top=5 the path becomes /v1.0/me/messages and the query holds the pair
      // `$top`, 5. Without a question mark the whole url is the path.
      sub.path = "/v1.0" + url.substr(0, mark);
      if (mark != std::string::npos) {
        for (auto& pair : url::form_decode(url.substr(mark + 1))) sub.query.push_back(pair);
      }
      if (item.value("headers", Json()).is_object()) {
        for (const auto& [name, value] : item["headers"].items())
          if (value.is_string()) sub.headers.emplace_back(name, value.get<std::string>());
      }
      sub.method = item["method"].get<std::string>();
      // The sub-request's body is JSON inside the batch, but a FakeRequest carries text.
      if (item.contains("body")) sub.body = item["body"].dump();
      // The _locked forms are needed because mu_ is already held and std::mutex can't be locked
      // twice by one thread.
      const FakeReply served =
          sub.method == "GET" ? mailbox_locked(sub) : mailbox_write_locked(sub);
      answer = Json{{"status", served.status}};
      if (!served.body.empty()) answer["body"] = Json::parse(served.body, nullptr, false);
      // Retry-After is the one header carried over into the item.
      for (const auto& [name, value] : served.headers)
        if (name == "Retry-After") answer["headers"] = Json{{"Retry-After", value}};
    } else {
      answer = Json{{"status", 200}, {"body", Json::object()}};
    }
    // Counted before a null answer is skipped, so a left-out item still takes up its place in
    // batch_answers.
    ++index;
    if (answer.is_null()) continue;
    // The id is echoed as it was sent and overrides one in a prepared answer; after the shuffle it
    // is what pairs an item with its request.
    if (item.is_object() && item.contains("id")) answer["id"] = item["id"];
    responses.push_back(std::move(answer));
  }
  if (behaviour_.batch_shuffled && responses.size() > 1) {
    // Graph writes its items in the order they finished.
    std::mt19937 order(static_cast<uint32_t>(++serial_));
    std::shuffle(responses.begin(), responses.end(), order);
  }
  return FakeReply::json(Json{{"responses", responses}});
}

}  // namespace qm::testing
