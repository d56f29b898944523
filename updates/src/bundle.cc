/*
 * Finds the version record inside an archive held in memory and compares it with what the feed
 * announced. stage_update checks the signature before it has read_bundle_version unpack anything,
 * then moves the bytes into the Staged result. Unreadable input ends as std::nullopt, which
 * stage_update turns into a sentence.
 */
#include "updates/bundle.h"

#include "base/strict_json.h"
#include "diagnostics/report_counters.h"
#include "tar_walk.h"

namespace qm::updates {
namespace {

const std::vector<std::string> kInfoPath = {"share", "quenmoor", "bundle.json"};

std::optional<std::string> version_of_info(std::string_view text) {
  auto json = parse_strict_json(text, 8);
  if (!json.ok() || !json->is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_of("version");
  // An absent member is an empty optional, which equals no text, so a missing target is refused
  // like a wrong one.
  if (!version || text_of("target") != kTarget || text_of("arch") != kArch) return std::nullopt;
  return version;
}

}  // namespace

std::optional<std::string> read_bundle_version(std::string_view bytes) {
  TarWalk walk(bytes);
  if (!walk.opened()) return std::nullopt;
  std::optional<std::string> info;
  int matches = 0;
  size_t entries = 0;
  while (walk.next()) {
    if (++entries > kMaxBundleEntries) return std::nullopt;
    if (walk.below_top() != kInfoPath) continue;
    if (++matches > 1 || archive_entry_filetype(walk.entry()) != AE_IFREG) return std::nullopt;
    std::string text;
    std::string_view block;
    while (walk.read_block(block)) {
      // Tested before appending, so `text` never grows past kMaxBundleInfo.
      if (text.size() + block.size() > kMaxBundleInfo) return std::nullopt;
      text += block;
    }
    if (walk.failed()) return std::nullopt;
    info = version_of_info(text);
    if (!info) return std::nullopt;
  }
  // The walk goes on after a match to catch a second record, and next() also stops on a damaged
  // archive, so failed() must be asked here.
  if (walk.failed() || matches != 1) return std::nullopt;
  return info;
}

std::string not_installed(std::string_view version, std::string_view why) {
  return "The update to version " + std::string(version) +
         " was not installed: " + std::string(why);
}

Result<std::shared_ptr<Staged>, std::string> stage_update(const FoundUpdate& update,
                                                          std::string bytes, const UpdateKey& key) {
  const auto failed = [](std::string why) {
    diagnostics::report_counters().count(diagnostics::ReportCode::update_install_failed);
    return Err(std::move(why));
  };
  if (auto checked = check_signature(key, bytes, update.signature); !checked) {
    return failed(checked.error());
  }
  auto held = read_bundle_version(bytes);
  if (!held) return failed(not_installed(update.version, "its version can't be read."));
  auto announced = parse_version(update.version);
  auto inside = parse_version(*held);
  // Compares every part, not precedence: 1.2.0+a and 1.2.0+b rank equal but are refused as
  // different.
  if (!announced || !inside || !(*announced == *inside)) {
    return failed(not_installed(update.version, "it holds version " + *held + "."));
  }
  return std::make_shared<Staged>(Staged{update, std::move(bytes)});
}

}  // namespace qm::updates
