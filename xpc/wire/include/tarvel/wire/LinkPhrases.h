// The two phrases of the link's failure texts that callers decide on: a frame that "did not
// answer" is tried again later, and "connect failed" means After Effects is not running.
#pragma once

inline constexpr const char* kLinkPhraseDidNotAnswer = "did not answer";
inline constexpr const char* kLinkPhraseConnectFailed = "connect failed";
