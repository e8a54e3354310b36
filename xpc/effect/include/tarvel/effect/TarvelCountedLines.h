// The beginnings of the log lines that tools count (tarvel-host's fetches, cache hits, cards and
// Send failures), named once for the effect that writes them and the tools that read them, so
// that rewording a line cannot silently zero a count:
//   kTarvelLineTile  "TARVELFCP render inst=<inst> t=..."        one per tile rendered
//   kTarvelLineFetch "TARVELFCP fetch <key> -> <ok|reason> ..."  one per frame fetched
//   kTarvelLineCard  "TARVELFCP render slate inst=<inst>: <message>"
//   kTarvelLineSendFailed "TARVELFCP send failed: <reason>"
#pragma once

inline constexpr char kTarvelLineTile[] = "TARVELFCP render inst=";
inline constexpr char kTarvelLineFetch[] = "TARVELFCP fetch ";
// What follows the key of a fetch that brought a frame.
inline constexpr char kTarvelLineFetchOk[] = " -> ok ";
inline constexpr char kTarvelLineCard[] = "TARVELFCP render slate ";
inline constexpr char kTarvelLineSendFailed[] = "TARVELFCP send failed: ";
