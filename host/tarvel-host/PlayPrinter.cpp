/*
 * Formats step results as single-line text for the shell. Render and send lines are put together
 * from fields in a fixed order, with free text quoted through escapedMessage; showObject reads the
 * clip's parameters and the undo and redo names from the host and lets the JSON library do its own
 * escaping. Nothing here prints or changes the host.
 */
#include "PlayPrinter.h"

#include <tarvel/effect/TarvelParameters.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <variant>

namespace TarvelHostTool::Play {
namespace {

using TarvelHost::ParameterValue;

// JSON null stands both for a parameter without a value and for one holding another type than T.
template <typename T>
nlohmann::ordered_json valueOf(const TarvelHost::HostModel& host, TarvelHost::ClipID clip,
                               std::uint32_t id) {
  const std::optional<ParameterValue> value = host.value(clip, id);
  const T* held = value ? std::get_if<T>(&*value) : nullptr;
  return held != nullptr ? nlohmann::ordered_json(*held) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string escapedMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only quotes and backslashes change: a"b becomes a\"b. Other characters, line breaks included,
  // pass through.
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string renderLine(const std::string& clip, std::int64_t frame,
                       const TarvelHost::RenderTally& tally, double milliseconds, bool viewer) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", milliseconds);
  std::string line = "render " + clip + " frame=" + std::to_string(frame) +
                     " fetches=" + std::to_string(tally.fetches) +
                     " hits=" + std::to_string(tally.hits) +
                     " cards=" + std::to_string(tally.cards) + " ms=" + ms;
  // Returns before the message is added, so a viewer line shows drawn cards only in its cards=
  // count.
  if (viewer) return line + " viewer";
  if (tally.cards > 0) line += " message=\"" + escapedMessage(tally.cardMessage) + "\"";
  return line;
}

std::string sendLine(const std::string& clip, const SendResult& result) {
  std::string line = "send " + clip + " frames=" + std::to_string(result.frames);
  // `linked` alone decides the outcome; `failure` is read only when it is empty.
  if (result.linked) return line + " linked=\"" + escapedMessage(*result.linked) + "\"";
  return line + " failed=\"" + escapedMessage(result.failure) + "\"";
}

std::string showObject(const TarvelHost::HostModel& host, TarvelHost::ClipID clip) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // printed keys.
  nlohmann::ordered_json object;
  object["comp"] = valueOf<std::string>(host, clip, kTarvelParamAEComp);
  object["project"] = valueOf<std::string>(host, clip, kTarvelParamAEProject);
  object["generation"] = valueOf<std::int32_t>(host, clip, kTarvelParamGeneration);
  object["brightness"] = valueOf<double>(host, clip, kTarvelParamBrightness);
  object["popup"] = valueOf<std::int32_t>(host, clip, kTarvelParamComp);
  const auto popup = host.parameter(clip, kTarvelParamComp);
  // A missing popup parameter gives an empty array here, not null as for the values above.
  object["entries"] =
      popup ? nlohmann::ordered_json(popup->entries) : nlohmann::ordered_json::array();
  object["undo"] = host.undoStepNames();
  object["redo"] = host.redoStepNames();
  return object.dump();
}

}  // namespace TarvelHostTool::Play
