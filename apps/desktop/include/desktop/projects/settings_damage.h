// A project whose settings file (.quenmoor/project.json) is damaged: an
// edit by hand, another program or a sync tool wrote something that is not
// the project's record. The folder is where it was, so the user is told
// which file it is and what is wrong in it, to mend or replace it; the
// project's chats live in the store and stay readable meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "tools/error.h"

namespace qm::desktop {

// How the sentence begins, so that the interface can tell it from a folder
// that is gone.
inline constexpr std::string_view kDamagedSettingsStart =
    "Quenmoor can't read this project's settings file, ";

// The sentence for `root`'s settings that `error` (from load_project_config)
// could not read; none (empty) when `error` is not about its content (a
// missing file, a read failure).
std::string damaged_settings_sentence(const std::string& root, const tools::Error& error);

// What is wrong, in plain words, for a reason the record's reader gives
// ("invalid type for `title`", "missing field `id`", ...).
std::string what_is_wrong(std::string_view reason);

}  // namespace qm::desktop
