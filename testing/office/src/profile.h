// What a one-off batch and a session share: the throwaway LibreOffice
// profile and the check that every input was converted.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace qm::testing::office {

// A new profile folder (absolute path) whose settings have Calc recalculate
// every workbook it loads.
Result<std::string, std::string> make_profile();

// The converted files' paths in input order, or which input LibreOffice
// did not convert (with its `output`).
Result<std::vector<std::string>, std::string> converted_files(
    const std::vector<std::string>& inputs, const std::string& format, const std::string& out_dir,
    const std::string& output);

}  // namespace qm::testing::office
