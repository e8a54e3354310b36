// Link status codes (LinkStatus, int32): 0 is success; the server's codes are negative
// (-2001 ...), positive values are After Effects' own errors. The client adds two of its own:
// a failure it found itself or in the transport, and After Effects busy (revision probe only).
// Their texts are the client's (Tarvel::statusText).
#pragma once

#include <cstdint>

using LinkStatus = int32_t;

inline constexpr LinkStatus kLinkStatusOk = 0;

// The client's own.
inline constexpr LinkStatus kLinkStatusClientFailure = -1;
inline constexpr LinkStatus kLinkStatusBusy = -3;

// The server's.
inline constexpr LinkStatus kLinkStatusNoProject = -2001;
inline constexpr LinkStatus kLinkStatusCompNotFound = -2002;
inline constexpr LinkStatus kLinkStatusAmbiguousComp = -2003;
inline constexpr LinkStatus kLinkStatusNotAComp = -2004;
inline constexpr LinkStatus kLinkStatusBadRequest = -2005;
inline constexpr LinkStatus kLinkStatusTimeOutsideComp = -2006;
inline constexpr LinkStatus kLinkStatusCancelled = -2007;
inline constexpr LinkStatus kLinkStatusNoAnswerInTime = -2008;
inline constexpr LinkStatus kLinkStatusCompChangedDuringRender = -2009;
inline constexpr LinkStatus kLinkStatusUnexpectedWorldType = -2010;
inline constexpr LinkStatus kLinkStatusFrameTooLarge = -2011;
inline constexpr LinkStatus kLinkStatusPinnedVersionDiffers = -2012;
inline constexpr LinkStatus kLinkStatusOpenSourceProject = -2013;
inline constexpr LinkStatus kLinkStatusOperationIdReused = -2014;
inline constexpr LinkStatus kLinkStatusBadSource = -2015;
inline constexpr LinkStatus kLinkStatusColorScriptingUnavailable = -2016;
inline constexpr LinkStatus kLinkStatusColorEngineUnsupported = -2017;
inline constexpr LinkStatus kLinkStatusColorQueryFailed = -2018;
inline constexpr LinkStatus kLinkStatusWorkingProfileFailed = -2019;
inline constexpr LinkStatus kLinkStatusCarrierNotIdentity = -2020;
inline constexpr LinkStatus kLinkStatusCarrierUnavailable = -2021;
inline constexpr LinkStatus kLinkStatusInternalError = -2099;
