/*
 * Gives the model a tool to call while research is off. The call ignores its input and returns a
 * fixed answer that says what to tell the user and not to call again in the same reply. It needs
 * no switch, router or log, so it is made without a WebToolState.
 */
#include "search/web_tools.h"

namespace qm::search {
namespace {

class RequestWebResearch final : public core::Tool {
 public:
  core::ToolSpec spec() const override {
    return {"request_web_research",
            "Web research is off, so web_search and read_web_page are not available. Call this "
            "once when a request needs current public information from the web: it sends "
            "nothing, and shows the user a button to turn web research on. Then answer what you "
            "can without the web; never guess at what a web page says.",
            Json{{"type", "object"},
                 {"properties",
                  {{"reason",
                    {{"type", "string"},
                     {"description",
                      "In a few words, what you would look up on the web, without client names "
                      "or identifiers."}}}}},
                 {"required", Json::array({"reason"})},
                 {"additionalProperties", false}}};
  }
  // The two web tools declare read_only; this one reads nothing outside the conversation.
  core::ToolEffect effect() const override { return core::ToolEffect::conversation_only; }
  bool overwrites(const core::ToolContext&, const Json&) const override { return false; }
  // The arguments are not read, so the answer is the same whatever `reason` says. The call only
  // returns text: it changes no setting, and "off" is a constant, not a fresh reading of the
  // switch.
  Result<core::ToolOutput, core::ToolError> call(core::ToolContext, Json,
                                                 CancellationToken) override {
    core::ToolOutput out;
    out.content = Json{
        {"web_research", "off"},
        {"text",
         "Web research is off. The user now sees a button that turns it on, which names "
         "Firecrawl and what it receives. Tell them in one sentence that web research is off and "
         "that the button turns it on, then answer what you can without the web. Don't call "
         "request_web_research again in this reply."}};
    return out;
  }
};

}  // namespace

std::shared_ptr<core::Tool> make_request_web_research_tool() {
  return std::make_shared<RequestWebResearch>();
}

}  // namespace qm::search
