// The project tool set: the tools every turn's list opens with, always in
// one fixed order, whatever the project. Built once per turn by the turn
// setup; the tool objects are shared and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tool.h"
#include "skills/library.h"
#include "tools/memory.h"
#include "wasm-exec/python.h"

namespace qm::skills {

// The seventeen names in their order. Tools whose builders are not part of
// this build yet are absent from register_project_tools' list; the others
// keep their places relative to each other.
const std::vector<std::string_view>& project_tool_order();

// Finds the user skills folder first (its error, and no tools, when there is
// no home folder; the key is then dropped and wiped), then builds the
// project tools in order. The remember tool takes over the key; run_python
// holds the turn's Python runner, and is left out when there is none (the
// process could not make one).
TResult<core::ToolList> register_project_tools(std::string builtin_skills,
                                               tools::MemoryKey memory_key,
                                               std::shared_ptr<wasm::PythonRunner> python_runner);

}  // namespace qm::skills
