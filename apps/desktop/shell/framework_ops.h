// The framework's own operations a page may call ("core:window|title",
// "plugin:dialog|open", ...), one {name, handler} table per namespace. A
// granted operation that no table holds is answered "<name> is not in this
// build of Quenmoor yet."; the permission check comes first, so an
// operation outside the grants is refused whether or not it is built.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/commands/dispatcher.h"

namespace qm::desktop {

class Shell;

struct OpCall {
  Shell& shell;
  const std::string& name;
  // The call's arguments as the page sent them: each handler reads them
  // with the checked readers (desktop/commands/command_args.h).
  const Json& args;
  std::shared_ptr<Responder> responder;
};

struct FrameworkOp {
  std::string_view name;
  void (*handler)(OpCall& call);
};

// The table of one namespace (the part of the name before "|").
std::span<const FrameworkOp> framework_ops(std::string_view ns);
// The test switch's operations ("test:..."), test_ops.cc.
std::span<const FrameworkOp> test_ops();

// Runs `name` from `table`; false when the table has no such operation.
bool run_op(std::span<const FrameworkOp> table, OpCall& call);

}  // namespace qm::desktop
