// The turn the mail tool tests run in: Ann's Gmail mailbox ("google:g-1")
// and Bob's Outlook one ("microsoft:m-1"), each behind a scripted back end,
// and the mail tools built over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "mail/tool_set.h"
#include "testing/fake_mail/scripted_backends.h"

namespace qm::mail::two_mailboxes {

struct TwoMailboxes {
  std::shared_ptr<qm::testing::ScriptedMailProvider> gmail =
      std::make_shared<qm::testing::ScriptedMailProvider>(qm::testing::gmail_info());
  std::shared_ptr<qm::testing::ScriptedMailProvider> outlook =
      std::make_shared<qm::testing::ScriptedMailProvider>(qm::testing::outlook_info());
  core::ToolList tools;

  TwoMailboxes() {
    ProviderRegistry registry;
    registry.add_mail("google", gmail);
    registry.add_mail("microsoft", outlook);
    tools = mail_tools({qm::testing::connected_account("google", "g-1", "ann@example.com"),
                        qm::testing::connected_account("microsoft", "m-1", "bob@example.org")},
                       registry, nullptr);
  }
  core::Tool& tool(std::string_view name) {
    for (auto& t : tools)
      if (t->spec().name == name) return *t;
    ADD_FAILURE() << name;
    return *tools.front();
  }
};

}  // namespace qm::mail::two_mailboxes
