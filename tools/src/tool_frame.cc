/*
 * Gathers helpers that tools share: matching an approval card to the current call, turning
 * exceptions from a tool's body into error results, hashing with SHA-256, and writing times as RFC
 * 3339 text. The approval and run helpers answer with an error text instead of throwing. A file is
 * hashed in chunks, so its size doesn't drive memory use.
 */
#include "tools/tool_frame.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace qm::tools {

Result<core::ApprovalRecord, std::string> check_card_approval(const ToolContext& ctx,
                                                              std::string_view label) {
  if (!ctx.approval)
    return Err(std::string(label) +
               " needs the user's approval on a card, and this call has none, so nothing was "
               "done. Call the tool again to ask them.");
  // An empty call id is refused up front, since two empty ids would otherwise compare equal and
  // let a card pass for a call it doesn't name.
  if (ctx.call_id.empty() || ctx.approval->call_id != ctx.call_id ||
      ctx.approval->tool != ctx.tool_name)
    return Err(std::string(label) +
               " needs the user's approval on a card for this call, and the card it carries was "
               "for another call, so nothing was done. Call the tool again to ask them.");
  return *ctx.approval;
}

bool has_matching_approval(const ToolContext& ctx) { return check_card_approval(ctx, "").ok(); }

bool replace_arg_overwrites(const Json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("replace");
  // Just a JSON true counts: "true" as a string, 1 and null all read as false.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

ToolResult run_tool_blocking(std::function<ToolResult()> body, const CancellationToken& stop) {
  // The token is looked at once, before the body starts; a body that should stop midway has to
  // watch the token itself.
  if (stop.cancelled()) return Err(std::string("the tool call was stopped"));
  try {
    return body();
  } catch (...) {
    return Err(std::string("the tool's task failed"));
  }
}

namespace {

std::string hex(const unsigned char* d, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// The destructor frees the digest context on the early error return of sha256_file too.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

TResult<std::string> sha256_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  MdCtx md;
  EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before close, which may overwrite errno.
      const Error e = last_os_error();
      ::close(fd);
      return Err(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.ctx, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.ctx, digest, &len);
  return hex(digest, len);
}

std::string rfc3339_text(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch becomes 1969-12-31 with 23:59:59 and 999999999 nanoseconds.
  const auto day = floor<days>(time);
  const year_month_day ymd(day);
  const auto since_midnight = time - day;
  const auto secs = floor<seconds>(since_midnight);
  const int64_t nanos = (since_midnight - secs).count();
  const hh_mm_ss hms(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = buf;
  if (nanos != 0) {
    char frac[32];
    // Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives .500 and
    // 1500000 gives .001500.
    if (nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  return out + "+00:00";
}

ToolOutput plain_output(Json content) {
  ToolOutput out;
  out.content = std::move(content);
  out.ok = true;
  return out;
}

}  // namespace qm::tools
