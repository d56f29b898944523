/*
 * Joins a checked template, the library texts and the data into one self-contained HTML page. The
 * fixed meta tags, the content policy and the WebRTC removal script go in right after the head's
 * start tag, ahead of the template's own content; the placeholders are then swapped for their
 * texts in document order. A second entry point takes such a page and makes a copy with the layout
 * check script added, finding its place by the policy element. Both therefore have to build that
 * element the same way.
 */
#include "tools/dashboard/page.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/escape_html.h"

namespace qm::tools::dashboard {
namespace {

constexpr std::string_view kFixedMeta =
    "<meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\">";

// Also the landmark page_with_layout_check searches for, so a page joined with a different policy
// text isn't recognised.
std::string policy_element() {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kDashboardCsp) +
         "\">";
}

// WebRTC reaches servers no content policy covers (a STUN or TURN address,
// a TURN user name), so the page loses it before its own scripts run; its
// sandboxed frames have no origin to fetch a fresh copy from.
constexpr std::string_view kWebRtcRemoval =
    "(function(){'use strict';var names=['RTCPeerConnection','webkitRTCPeerConnection',"
    "'mozRTCPeerConnection','RTCDataChannel','RTCRtpSender','RTCRtpReceiver',"
    "'RTCRtpTransceiver','RTCIceTransport','RTCDtlsTransport','RTCSctpTransport',"
    "'RTCRtpScriptTransform'];for(var i=0;i<names.length;i++){try{Object.defineProperty("
    "window,names[i],{value:undefined,writable:false,configurable:false,enumerable:false});}"
    "catch(e){}}})();";

constexpr std::string_view kNonceMarker = "__QUENMOOR_NONCE__";

// The nonce is pasted into script text without escaping, so a quote, backslash or angle bracket in
// it would change the script. Empty is refused too.
bool is_nonce(std::string_view nonce) {
  if (nonce.empty()) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Replaces the template's bytes from start up to but not including end. text is only a view, so
// what it points at has to stay unchanged until the page is joined.
struct Replacement {
  size_t start = 0;
  size_t end = 0;
  std::string_view text;
};

}  // namespace

std::string megabytes_text(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

TResult<std::string> dashboard_data_json(const Json& data) {
  std::string compact;
  try {
    compact = data.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return Err(Error::plain(e.what()));
  }
  std::string out;
  out.reserve(compact.size() + compact.size() / 16);
  size_t from = 0;
  for (size_t at; (at = compact.find_first_of("<>&", from)) != std::string::npos; from = at + 1) {
    out.append(compact, from, at - from);
    out += compact[at] == '<' ? "\\u003c" : compact[at] == '>' ? "\\u003e" : "\\u0026";
  }
  out.append(compact, from);
  return out;
}

TResult<std::string> assemble_dashboard_page(const CheckedTemplate& checked, const Json& data,
                                             const std::optional<std::string>& as_of,
                                             const LibraryTexts& libraries) {
  const std::string_view text = checked.text;
  auto data_json = dashboard_data_json(data);
  if (!data_json) return Err(std::move(data_json).error());
  std::string data_element = "<script type=\"application/json\" data-quenmoor-data";
  if (as_of) data_element += " data-as-of=\"" + escape_html(*as_of) + "\"";
  data_element += ">";
  data_element += *data_json;
  data_element += "</script>";
  const std::string policy = policy_element();

  std::vector<Replacement> replacements;
  replacements.reserve(checked.libraries.size() + 1);
  for (const auto& library : builtin_dashboard_library(checked.libraries, libraries)) {
    replacements.push_back({library.start, library.end, library.text});
  }
  replacements.push_back({checked.data_start, checked.data_end, data_element});
  // The copying loop below moves forward only, so the data placeholder, added last, has to take
  // its place among the libraries by position.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start < b.start; });

  // The 17 is the length of <script> and </script> together, 8 plus 9. The total is only used to
  // reserve memory.
  size_t size = text.size() + kFixedMeta.size() + policy.size() + kWebRtcRemoval.size() + 17;
  for (const auto& replacement : replacements) {
    // The subtraction may wrap when a text is shorter than its placeholder, but unsigned addition
    // wraps back: 10 bytes in place of 40 lower the size by 30.
    size += replacement.text.size() - (replacement.end - replacement.start);
  }
  std::string page;
  page.reserve(size);
  page.append(text.substr(0, checked.head_end));
  // The order matters. A policy in a meta element governs only what comes after it, and the
  // removal has to run before any script of the template.
  page.append(kFixedMeta);
  page.append(policy);
  page.append("<script>").append(kWebRtcRemoval).append("</script>");
  // at is the first template byte not yet copied, and a replacement starting before it is skipped.
  // With head_end 20 and a placeholder from 50 to 60 in a template of 100 bytes, the loop copies
  // 20 to 50, then the replacement, and the last append adds 60 to 100.
  size_t at = checked.head_end;
  for (const auto& replacement : replacements) {
    // The template check keeps every placeholder after the head's start tag.
    if (replacement.start < at) continue;
    page.append(text.substr(at, replacement.start - at));
    page.append(replacement.text);
    at = replacement.end;
  }
  page.append(text.substr(at));

  // Checked on the joined page, since data within its own limit can still outgrow this one: the
  // libraries add to it and each escaped character grows from one byte to six.
  if (page.size() > kPageMaxBytes) {
    return Err(Error::plain("the joined dashboard is " + megabytes_text(page.size()) +
                            " MB, over the 10 MB limit; aggregate the data (monthly totals, top "
                            "10) instead of embedding raw rows"));
  }
  return page;
}

TResult<std::string> page_with_layout_check(std::string_view page, std::string_view nonce) {
  if (!is_nonce(nonce)) {
    return Err(Error::plain("the layout check nonce must be letters and digits"));
  }
  const std::string policy = policy_element();
  // Inserting straight after the policy puts the check script ahead of the removal script and the
  // template's own scripts, while the policy still applies to it.
  const size_t found = page.find(policy);
  if (found == std::string_view::npos) return Err(Error::plain("not a joined dashboard page"));
  const size_t insert_at = found + policy.size();

  std::string script;
  script.reserve(kLayoutCheckScript.size() + nonce.size());
  size_t from = 0;
  // Replaces every marker in the script; text between markers is copied as it stands, and from
  // skips past the marker just handled.
  for (size_t marker;
       (marker = kLayoutCheckScript.find(kNonceMarker, from)) != std::string_view::npos;
       from = marker + kNonceMarker.size()) {
    script.append(kLayoutCheckScript.substr(from, marker - from));
    script.append(nonce);
  }
  script.append(kLayoutCheckScript.substr(from));

  std::string copy;
  copy.reserve(page.size() + script.size() + 17);
  copy.append(page.substr(0, insert_at));
  copy.append("<script>").append(script).append("</script>");
  copy.append(page.substr(insert_at));
  return copy;
}

}  // namespace qm::tools::dashboard
