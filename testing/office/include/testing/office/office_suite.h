// Real office software as a test oracle. LibreOffice opens what a user's
// office suite would open and shows what it would show; xmllint holds the
// parts to the published schemas. Both run as child processes of the test,
// one LibreOffice process per batch (its start-up dominates), each under a
// time limit. Blocking; call from one test thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::testing::office {

// Converts every input (absolute paths) to `format` ("pdf", "txt", ...)
// into `out_dir` with `soffice --headless --convert-to` and a profile made
// for this batch and removed after it (Calc in it recalculates every
// workbook it opens). Answers the converted files' paths
// in input order, or what went wrong (LibreOffice missing, a file not
// converted, the time limit).
Result<std::vector<std::string>, std::string> convert_batch(const std::vector<std::string>& inputs,
                                                            const std::string& format,
                                                            const std::string& out_dir);

// Nothing when `xml_path` validates against `schema_path` with
// `xmllint --nonet --noout --schema`; otherwise xmllint's complaints.
std::optional<std::string> schema_errors(const std::string& xml_path,
                                         const std::string& schema_path);

// The ECMA-376 transitional schema entry for WordprocessingML parts.
std::string wml_schema_path();
// An entry file of the ECMA-376 schemas kept with the test corpora by name ("check-sml.xsd",
// "check-dml-chart.xsd", ...).
std::string ooxml_schema_path(const std::string& entry);

// Runs `argv` (argv[0] looked up on PATH) with stdout and stderr captured
// together; answers the exit status and the output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run_captured(const std::vector<std::string>& argv);

}  // namespace qm::testing::office
