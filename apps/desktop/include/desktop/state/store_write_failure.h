// What the user is told when the store could not write: a full disk or a
// data folder that takes no writes says so and names the folder, since the
// user can free space or mend the permissions there; any other failure is
// told in the store's own sentence. Pure text, no effects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

// `code` is the store error's code word (StoreError::code, SinkError::code),
// `headline` its sentence, `db_path` the database file when known.
std::string store_write_failure_text(std::string_view code, std::string_view headline,
                                     const std::optional<std::filesystem::path>& db_path);

}  // namespace qm::desktop
