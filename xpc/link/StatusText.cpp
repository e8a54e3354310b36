// The fixed text of each link status.
#include <tarvel/link/TarvelFrameClient.h>

namespace Tarvel {

// The results are string literals: they stay valid for the whole run, and the caller must not free
// them.
const char* statusText(LinkStatus status) {
  switch (status) {
    case kLinkStatusOk:
      return "ok";
    case kLinkStatusNoProject:
      return "no project open in After Effects";
    case kLinkStatusCompNotFound:
      return "composition not found";
    case kLinkStatusAmbiguousComp:
      return "several compositions share this name; set the item ID";
    case kLinkStatusNotAComp:
      return "item is not a composition";
    case kLinkStatusBadRequest:
      return "bad request";
    case kLinkStatusTimeOutsideComp:
      return "time outside the composition";
    case kLinkStatusCancelled:
      return "cancelled";
    // fetchFrame writes these same words itself when the connection stays refused or the exchange
    // breaks off, so the text alone does not tell a status sent by the server from a failure seen
    // by the client.
    case kLinkStatusNoAnswerInTime:
      return "After Effects did not answer in time";
    case kLinkStatusCompChangedDuringRender:
      return "composition changed during render";
    case kLinkStatusUnexpectedWorldType:
      return "unexpected AE world type";
    // fetchFrame also uses this text when a reply of status 0 announces more pixels than the
    // client accepts.
    case kLinkStatusFrameTooLarge:
      return "frame too large";
    case kLinkStatusPinnedVersionDiffers:
      return "composition version differs from the pinned version";
    case kLinkStatusOpenSourceProject:
      return "open the linked AEP in After Effects (Source project)";
    case kLinkStatusOperationIdReused:
      return "operation ID was already used with different authoring inputs";
    case kLinkStatusBadSource:
      return "source must be a matching-format file-backed video with a valid trim";
    case kLinkStatusColorScriptingUnavailable:
      return "project color scripting is unavailable";
    case kLinkStatusColorEngineUnsupported:
      return "project color engine is unsupported by this diagnostic";
    case kLinkStatusColorQueryFailed:
      return "fixed project color query failed";
    case kLinkStatusWorkingProfileFailed:
      return "working profile observation failed";
    case kLinkStatusCarrierNotIdentity:
      return "async carrier is not an identity source layer";
    case kLinkStatusCarrierUnavailable:
      return "async carrier checkout is unavailable";
    case kLinkStatusInternalError:
      return "internal error";
    default:
      // A value without a case is sorted by its sign: a negative one is a link status this table
      // does not know, while a positive one is reported as an error of After Effects itself.
      return status < 0 ? "unknown error" : "After Effects error";
  }
}

}  // namespace Tarvel
