// The members each event handler of the engine reads. A field a handler
// starts to read must be named here, or it reads as missing.
#include "browser/event_fields.h"
#include "browser/tab.h"

namespace qm::browser::cdp {
namespace {

// The longest address an event keeps: a page's own address may carry a
// long query, but not the megabytes a page can make the browser report.
constexpr size_t kAddressBytes = size_t{64} << 10;
// The longest page text kept (a title, a dialog's message), in bytes of
// the characters the handlers keep.
constexpr size_t kPageTextBytes = BrowserTab::kMaxPageText * 4;
// For short words such as a type or a reason. A longer value reads as null, since text fields are
// not cut.
constexpr size_t kWordBytes = 64;

// A value that is not a string, or is longer than max_bytes, reaches the handler as null, so a
// handler must expect null as well as a missing member.
FieldRule text_field(std::string_view path, size_t max_bytes = 256) {
  return {path, Keep::text, max_bytes};
}
// An overlong text is cut at a character's edge and kept, which suits text that is shown but not
// names that are compared.
FieldRule excerpt_field(std::string_view path) { return {path, Keep::excerpt, kPageTextBytes}; }
// The limit of 0 has no effect: the value is skipped unread and the field becomes true.
FieldRule presence_field(std::string_view path) { return {path, Keep::presence, 0}; }
// Keeps numbers and booleans as well as strings; the 256 bytes limit the strings.
FieldRule scalar_field(std::string_view path) { return {path, Keep::scalar, 256}; }

}  // namespace

const EventFilter& page_events() {
  // Built and sorted on the first call and shared from then on, so the order of entries here is
  // free. A dotted path names a member inside an object. An entry with no fields still matters:
  // find() returns its rule and the pick gives an empty object, while an unlisted method gives
  // null. The screencast data is a text field, so a frame over the limit becomes null and is not
  // cut into a broken image.
  static const EventFilter filter({
      {"Fetch.requestPaused",
       {scalar_field("requestId"), text_field("request.url", kAddressBytes),
        text_field("networkId"), text_field("frameId"), presence_field("responseStatusCode"),
        presence_field("responseErrorReason"), presence_field("redirectedRequestId")}},
      {"Network.requestWillBeSent",
       {text_field("requestId"), text_field("type", kWordBytes), text_field("frameId"),
        presence_field("redirectResponse"), text_field("request.url", kAddressBytes),
        scalar_field("hasUserGesture"), text_field("initiator.type", kWordBytes)},
       true},
      {"Network.loadingFinished", {text_field("requestId")}, true},
      {"Network.loadingFailed", {text_field("requestId")}, true},
      {"Network.responseReceivedExtraInfo",
       {text_field("requestId"), text_field("resourceIPAddressSpace", kWordBytes)}},
      {"Page.frameNavigated",
       {presence_field("frame.parentId"), text_field("frame.url", kAddressBytes),
        text_field("frame.urlFragment", kAddressBytes)}},
      {"Page.navigatedWithinDocument", {text_field("frameId"), text_field("url", kAddressBytes)}},
      {"Page.frameStartedLoading", {text_field("frameId")}},
      {"Page.frameStoppedLoading", {text_field("frameId")}},
      {"Page.frameRequestedNavigation",
       {text_field("frameId"), text_field("url", kAddressBytes), text_field("reason", kWordBytes)}},
      {"Page.javascriptDialogOpening",
       {text_field("type", kWordBytes), excerpt_field("message"), excerpt_field("defaultPrompt")}},
      {"Page.javascriptDialogClosed", {}},
      {"Page.fileChooserOpened", {scalar_field("backendNodeId"), text_field("mode", kWordBytes)}},
      {"Page.screencastFrame",
       {scalar_field("sessionId"), scalar_field("metadata.deviceWidth"),
        scalar_field("metadata.deviceHeight"), text_field("data", BrowserTab::kMaxFrameText)}},
      {"Inspector.targetCrashed", {}},
      {"Target.attachedToTarget",
       {text_field("sessionId"), text_field("targetInfo.type", kWordBytes),
        text_field("targetInfo.targetId")}},
      {"Target.detachedFromTarget", {text_field("sessionId"), text_field("targetId")}},
  });
  // The filter is static, so rules found in it stay good after the call.
  return filter;
}

// Some methods are in both tables with different fields: Target.attachedToTarget keeps openerId,
// browserContextId and waitingForDebugger here but not in page_events. A field added to one table
// does not appear in the other.
const EventFilter& browser_events() {
  // Titles are excerpts, so a long one is shortened; an overlong targetId or browserContextId
  // becomes null.
  static const EventFilter filter({
      {"Target.attachedToTarget",
       {text_field("sessionId"), text_field("targetInfo.targetId"),
        text_field("targetInfo.type", kWordBytes), text_field("targetInfo.openerId"),
        text_field("targetInfo.browserContextId"), scalar_field("waitingForDebugger")}},
      {"Target.detachedFromTarget", {text_field("sessionId"), text_field("targetId")}},
      {"Target.targetDestroyed", {text_field("targetId")}},
      {"Target.targetCreated",
       {text_field("targetInfo.targetId"), text_field("targetInfo.type", kWordBytes),
        excerpt_field("targetInfo.title"), text_field("targetInfo.browserContextId")},
       true},
      {"Target.targetInfoChanged",
       {text_field("targetInfo.targetId"), text_field("targetInfo.type", kWordBytes),
        excerpt_field("targetInfo.title"), text_field("targetInfo.browserContextId")},
       true},
  });
  return filter;
}

}  // namespace qm::browser::cdp
