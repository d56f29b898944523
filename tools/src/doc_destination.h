// What the two document writers share before and after they build: where
// the new file goes (path grammar, extension, confinement, never onto
// anything that exists), the tools' input schema, and the result's digest
// members. Private to the writers.
#pragma once

#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "tools/stop_check.h"
#include "tools/tool_frame.h"

namespace qm::tools {

// The last path component's text after its last dot; empty when the
// component has no dot or only a leading one (".docx" has no extension).
std::string file_extension(std::string_view filename);

// The canonical path a new document may be written to: the name must be a
// plain relative path ("unsafe relative path"), `extension_ok` must accept
// its extension (else `extension_sentence`), it must resolve inside the
// project, and nothing may exist there yet ("destination exists; choose a
// versioned filename").
Result<std::string, std::string> new_document_destination(const ToolContext& ctx,
                                                          const std::string& filename,
                                                          bool (*extension_ok)(std::string_view),
                                                          std::string_view extension_sentence);

// {filename, blocks} with the blocks' schema, both required, nothing else.
Json document_tool_schema(std::string_view filename_description);

}  // namespace qm::tools
