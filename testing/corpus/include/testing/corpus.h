// The public test corpora kept in the repository's testing/data: the URL
// data of web-platform-tests, html5lib's tree-construction cases, the CSS
// parsing tests and the ECMA-376 schemas. A test that needs one reads it
// here and fails when it is missing; none skips.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::testing {

// The folder of the corpora: QM_TESTDATA_DIR when set (CTest sets it to the
// repository's own folder), else the repository's testing/data.
std::string corpus_dir();

// The path of `name` inside it ("url/urltestdata.json", "ooxml/check-wml.xsd").
std::string corpus_path(std::string_view name);

// The bytes of the corpus file `name`, or a sentence naming the path that
// could not be read (missing, not a regular file, or over 16 MiB).
Result<std::string, std::string> read_corpus(std::string_view name);

}  // namespace qm::testing
