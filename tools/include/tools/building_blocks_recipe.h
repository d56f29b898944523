// The tool kit a dashboard recipe runs with: only tools that read (project
// files, mail and calendar reading, fit Notion reading tools), the turn's
// hook chain every step passes, and the sandbox's Python runner for the
// transform. Pure selection; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/hook.h"
#include "core/tool.h"

namespace qm::tools {

// Whether the Notion tool table marks a tool name as reading with no
// argument that carries text out of the computer.
using NotionToolFit = std::function<bool(std::string_view tool_name)>;

// True for the nine reading tools by exact name, else what `notion_fit`
// says (false without it). Asks the tool for its spec once.
bool is_recipe_tool(const core::Tool& tool, const NotionToolFit& notion_fit);

template <class PythonRunner>
struct RecipeKit {
  core::ToolList tools;                  // further handles, in the set's order
  core::HookChain hooks;                 // taken over
  std::shared_ptr<PythonRunner> runner;  // taken over
};

template <class PythonRunner>
RecipeKit<PythonRunner> recipe_kit(const core::ToolList& tools, core::HookChain hooks,
                                   std::shared_ptr<PythonRunner> runner,
                                   const NotionToolFit& notion_fit) {
  RecipeKit<PythonRunner> kit{{}, std::move(hooks), std::move(runner)};
  for (const auto& tool : tools) {
    if (tool && is_recipe_tool(*tool, notion_fit)) kit.tools.push_back(tool);
  }
  return kit;
}

// A recipe step: a project file, or a tool call saved under a name.
struct RecipeFileStep {
  std::string path;
};
struct RecipeToolStep {
  std::string tool;
  Json arguments;
  std::string save_as;
};
using RecipeStep = std::variant<RecipeFileStep, RecipeToolStep>;

// The file's last "/" component (empty after a final "/"), or save_as + ".json".
std::string recipe_input_name(const RecipeStep& step);

}  // namespace qm::tools
