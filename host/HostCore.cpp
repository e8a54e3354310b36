/*
 * Keeps the clips' parameter values and the undo history, and tells the effect about changes. A
 * write, a popup selection that no longer fits or an undo stores the new value under `mutex`,
 * drops the clip's kept render states and posts a notification. deliverChange later calls the
 * effect on the host thread with the mutex released, then has the viewer look at the clip. What
 * the effect writes during that call finds `delivering` set and, in the Editor undo model, joins
 * the step that caused it. Functions here ending in Locked expect the caller to hold `mutex`.
 */
#include "HostCore.h"
#include "ViewerWorker.h"

#include <tarvel/host/RecoverableEffect.h>

#include <tarvel/log/SystemLog.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

namespace TarvelHost {
// The pointer leads into the `parameters` vector, so it must not be kept past the lock or across
// an added parameter.
HostParameter* ClipState::find(uint32_t parameterID) {
  for (HostParameter& p : parameters) {
    if (p.id == parameterID) return &p;
  }
  return nullptr;
}

HostModel::Core::Core(FxEffectFactory effectFactory) : factory(std::move(effectFactory)) {}

HostModel::Core::~Core() = default;

void HostModel::Core::viewerLook(ClipID clip) {
  // Takes viewerMutex, not `mutex`; callers here release `mutex` first.
  std::lock_guard lock(viewerMutex);
  if (viewer) viewer->look(clip);
}

// Collects the lost instances under the lock, then remakes them without it, because that work
// calls into the effect.
void HostModel::Core::recoverLostInstances() {
  std::vector<std::pair<ClipID, std::shared_ptr<FxTileableEffect>>> lost;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    for (const auto& [id, clip] : clips) {
      const auto* recoverable = dynamic_cast<const RecoverableEffect*>(clip->effect.get());
      if (recoverable != nullptr && recoverable->instanceLost()) {
        lost.emplace_back(id, clip->effect);
      }
    }
  }
  // One service start for the whole batch: when it does not come up (a silent service costs
  // its whole start limit), the other clips wait for the next recovery, not a start each.
  std::optional<std::string> noService;
  for (const auto& [id, effect] : lost) {
    std::string reason;
    bool made = false;
    if (noService) {
      // With three lost clips and the service down at the first, the second and third fail with
      // the same reason and start nothing.
      reason = *noService;
    } else {
      bool down = false;
      // The reference cast cannot throw, since the same object passed the pointer cast above.
      made = dynamic_cast<RecoverableEffect&>(*effect).recreateInstance(&reason, &down);
      if (!made && down) noService = reason;
    }
    if (!made) {
      Log::systemLog("TARVELFCP host: the effect of clip %llu could not be made again: %s",
                     static_cast<unsigned long long>(id), reason.c_str());
      continue;
    }
    effect->pluginInstanceAddedToDocument();
    // The instance that began the clip's analysis pass is gone: the pass hands no more frames
    // and ends with its cleanup, which the new instance answers.
    std::lock_guard lock(mutex);
    // The clip may have been removed while the lock was free, so it is looked up anew.
    if (const auto it = clips.find(id); it != clips.end() && it->second->analysisState != 0) {
      it->second->analysisCancelled = true;
    }
  }
  viewerLookAll();
}

void HostModel::Core::viewerLookAll() {
  std::lock_guard lock(viewerMutex);
  if (viewer) viewer->lookAtAll();
}

bool HostModel::Core::actionOpen(ClipID clipID) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  return it != clips.end() && it->second->actionDepth > 0;
}

void HostModel::Core::violationLocked(std::string text) {
  Log::systemLog("TARVELFCP host: refused: %s", text.c_str());
  // Logged first, because the text is moved away here.
  violations.push_back(std::move(text));
}

bool HostModel::Core::addParameter(ClipID clipID, HostParameter parameter) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  if (it == clips.end()) return false;
  ClipState& clip = *it->second;
  // Parameters can be added just while the clip is being created; a later attempt is recorded as a
  // violation.
  if (!clip.creating) {
    violationLocked("parameter " + std::to_string(parameter.id) +
                    " added outside addParametersWithError");
    return false;
  }
  if (refusedParameterIDs.count(parameter.id) != 0) return false;
  // A duplicate ID is refused, so find() has a single match per ID.
  if (clip.find(parameter.id) != nullptr || !parameter.wellFormed()) return false;
  parameter.value = parameter.defaultValue;
  clip.parameters.push_back(std::move(parameter));
  return true;
}

bool HostModel::Core::readValue(ClipID clipID, uint32_t parameterID, ParameterValue* value,
                                bool isString) {
  std::lock_guard lock(mutex);
  // Fails string reads on request, before the clip is even looked up; `value` stays untouched, as
  // in the other failures.
  if (isString && stringReadsFail) return false;
  const auto it = clips.find(clipID);
  if (it == clips.end()) return false;
  const HostParameter* p = it->second->find(parameterID);
  if (p == nullptr) return false;
  *value = p->value;
  return true;
}

bool HostModel::Core::writeValue(ClipID clipID, uint32_t parameterID, ParameterValue value,
                                 CMTime time, const char* call) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  if (it == clips.end()) return false;
  ClipState& clip = *it->second;
  // The host thread may write at any time; another thread needs an open action on this clip.
  if (!hostThread.isCurrent() && clip.actionDepth == 0) {
    violationLocked(std::string(call) + " of parameter " + std::to_string(parameterID) +
                    " off the host thread outside an action");
    return false;
  }
  HostParameter* p = clip.find(parameterID);
  if (p == nullptr) return false;
  // The parameter decides what it takes, and the value it returns is what gets stored, not the one
  // passed in.
  const std::optional<ParameterValue> taken = p->accepted(value);
  if (!taken) return false;
  // Counts as success but leaves no undo step and sends no notification. Skipping equal values
  // also stops an effect that rewrites the same value in its reaction from notifying itself
  // forever.
  if (writesIgnored || *taken == p->value) return true;
  ParameterValue before = std::move(p->value);
  p->value = *taken;
  recordChangeLocked(clip, *p, std::move(before), time);
  return true;
}

std::optional<FxError> HostModel::Core::setPopupEntries(ClipID clipID, uint32_t parameterID,
                                                        const std::vector<std::string>& entries,
                                                        int32_t defaultValue) {
  std::lock_guard lock(mutex);
  if (popupRefusal) return popupRefusal;
  const auto it = clips.find(clipID);
  if (it == clips.end())
    return FxError{FxPlugErrorDomain, kFxError_InvalidParameter, "no such clip"};
  ClipState& clip = *it->second;
  if (!hostThread.isCurrent() && clip.actionDepth == 0) {
    violationLocked("setPopupMenuParameter of parameter " + std::to_string(parameterID) +
                    " off the host thread outside an action");
    return FxError{FxPlugErrorDomain, kFxError_InvalidParameter,
                   "popup entries changed off the host thread outside an action"};
  }
  HostParameter* p = clip.find(parameterID);
  if (p == nullptr || p->kind != ParameterKind::PopupMenu) {
    return FxError{FxPlugErrorDomain, kFxError_InvalidParameter,
                   "parameter " + std::to_string(parameterID) + " is not a popup menu"};
  }
  // The sign is tested before the cast, which would turn a negative default into a huge index.
  if (entries.empty() || defaultValue < 0 || static_cast<size_t>(defaultValue) >= entries.size()) {
    return FxError{FxPlugErrorDomain, kFxError_InvalidParameter,
                   "popup default " + std::to_string(defaultValue) + " outside " +
                       std::to_string(entries.size()) + " entries"};
  }
  // Undo steps hold values, not entry lists, so undoing does not bring the old entries back.
  p->entries = entries;
  p->defaultValue = defaultValue;
  // The selection stays where it was while it still names an entry.
  const int32_t current = std::get<int32_t>(p->value);
  // With 3 new entries and default 0, a selection of 4 becomes 0 and is recorded as a change,
  // while a selection of 2 stays.
  if (static_cast<size_t>(current) >= entries.size()) {
    ParameterValue before = p->value;
    p->value = defaultValue;
    recordChangeLocked(clip, *p, std::move(before), currentTime);
  }
  return std::nullopt;
}

// Call it after the new value is stored: `after` is read from the parameter, `before` comes from
// the caller. The change goes to the thread's open group, to the step being delivered, or to a new
// step, in that order.
void HostModel::Core::recordChangeLocked(ClipState& clip, const HostParameter& parameter,
                                         ParameterValue before, CMTime time, bool ownStep) {
  ParameterChange change{clip.id, parameter.id, std::move(before), parameter.value};
  const auto group = ownStep ? openGroups.end() : openGroups.find(std::this_thread::get_id());
  ChangeOrigin origin;
  if (group != openGroups.end()) {
    // The group already has the id of its future step, so a reaction delivered before the group
    // closes can still find it.
    origin.step = group->second.id;
    group->second.changes.push_back(std::move(change));
    redoStack.clear();
  } else if (!ownStep && undoModel == UndoModel::Editor && delivering.step != 0 &&
             hostThread.isCurrent() && foldIntoOriginLocked(change, delivering)) {
    // The effect's reaction to a change: it goes where the change went, and an undo's
    // reaction leaves what could be redone alone.
    origin = delivering;
  } else {
    origin.step = nextStepID++;
    undoStack.push_back(UndoStep{origin.step, parameter.name, {std::move(change)}});
    redoStack.clear();
  }
  clip.renderStates.clear();  // the frames they describe are stale now
  notifyLocked(clip.id, parameter.id, time, origin);
}

// `change` is taken by value, so the caller's copy is still whole if this returns false and it
// must make a step of its own.
bool HostModel::Core::foldIntoOriginLocked(ParameterChange change, const ChangeOrigin& origin) {
  std::vector<ParameterChange>* changes = nullptr;
  for (auto* stack : {&undoStack, &redoStack}) {
    for (UndoStep& step : *stack) {
      if (step.id == origin.step) changes = &step.changes;
    }
  }
  // The step may still be an open group, possibly of another thread.
  for (auto& [thread, group] : openGroups) {
    if (group.id == origin.step) changes = &group.changes;
  }
  if (changes == nullptr) return false;
  // Undoing the step now leads to the reaction's value; doing or redoing it, from the value
  // before the reaction to the one after.
  const auto same = [&](const ParameterChange& c) {
    return c.clip == change.clip && c.parameterID == change.parameterID;
  };
  const auto found = std::find_if(changes->begin(), changes->end(), same);
  if (origin.undone) {
    if (found != changes->end()) {
      // After an undo the reaction's result is the "before" side. A step 1 to 2 is undone to 1 and
      // the effect then writes 0: the step becomes 0 to 2, so a redo still leads to 2.
      found->before = change.after;
    } else {
      // The sides are swapped: if undoing made the effect move another parameter from 7 to 5, the
      // step stores 5 to 7, and a redo restores 7.
      changes->push_back(
          ParameterChange{change.clip, change.parameterID, change.after, std::move(change.before)});
    }
  } else if (found != changes->end()) {
    // Going forward, the step keeps its old start: 1 to 2 followed by a reaction to 3 becomes 1 to
    // 3.
    found->after = std::move(change.after);
  } else {
    changes->push_back(std::move(change));
  }
  // A reaction that puts the old value back leaves nothing to undo for that parameter, so the
  // entry goes.
  std::erase_if(*changes, [](const ParameterChange& c) { return c.before == c.after; });
  return true;
}

void HostModel::Core::notifyLocked(ClipID clip, uint32_t parameterID, CMTime time,
                                   ChangeOrigin origin) {
  if (stopping) return;
  // Posted rather than called, because the caller holds `mutex` and the effect must be called
  // without it.
  hostThread.post([weak = weak_from_this(), clip, parameterID, time, origin] {
    if (auto core = weak.lock()) core->deliverChange(clip, parameterID, time, origin);
  });
}

void HostModel::Core::deliverChange(ClipID clipID, uint32_t parameterID, CMTime time,
                                    ChangeOrigin origin) {
  std::shared_ptr<FxTileableEffect> effect;
  {
    std::lock_guard lock(mutex);
    const auto it = clips.find(clipID);
    if (it == clips.end() || stopping) return;
    effect = it->second->effect;
    // Set before the effect is called, so that its writes on this thread can be matched to the
    // step.
    delivering = origin;
  }
  if (effect) {
    FxError error;
    try {
      (void)effect->parameterChanged(parameterID, time, &error);
    } catch (...) {
      // The lock taken above has been released by now, so taking it here cannot deadlock.
      std::lock_guard lock(mutex);
      violationLocked("parameterChanged threw");
    }
  }
  {
    std::lock_guard lock(mutex);
    // Cleared even after a throw; otherwise later, unrelated writes on the host thread would be
    // folded into this step.
    delivering = ChangeOrigin{};
    // A step that the reaction took back whole is nothing to undo. (Kept until the reaction
    // ends, so that all of its writes find it.)
    if (undoModel == UndoModel::Editor && origin.step != 0) {
      for (auto* stack : {&undoStack, &redoStack}) {
        std::erase_if(*stack, [&](const UndoStep& step) {
          return step.id == origin.step && step.changes.empty();
        });
      }
    }
  }
  if (!effect) return;
  // The change, and what the effect made of it, is in: the viewer may show it.
  viewerLook(clipID);
}

std::optional<ClipTiming> HostModel::Core::timingOf(ClipID clipID) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  if (it == clips.end()) return std::nullopt;
  return it->second->settings.timing;
}

FxColorPrimaries HostModel::Core::currentColorPrimaries() {
  std::lock_guard lock(mutex);
  return colorPrimaries;
}

CMTime HostModel::Core::playheadTime() {
  std::lock_guard lock(mutex);
  return currentTime;
}

bool HostModel::Core::startUndoGroup(const std::string& name) {
  std::lock_guard lock(mutex);
  if (undoGroupsRefused) return false;
  // Refuses a set number of calls, then works again: with 2, the next two fail and the third opens
  // a group.
  if (undoGroupsToRefuse > 0) {
    --undoGroupsToRefuse;
    return false;
  }
  // Groups belong to the calling thread, so it must also be the one to end them. A missing entry
  // is created here with depth 0.
  OpenGroup& group = openGroups[std::this_thread::get_id()];
  // Nested starts just deepen the group; the outermost one gives the name and the step id.
  if (group.depth++ == 0) {
    group.name = name;
    group.id = nextStepID++;
  }
  return true;
}

void HostModel::Core::endUndoGroup() {
  std::lock_guard lock(mutex);
  const auto it = openGroups.find(std::this_thread::get_id());
  if (it == openGroups.end()) {
    violationLocked("endUndoGroup without an open group on this thread");
    return;
  }
  if (--it->second.depth > 0) return;
  // A group without changes leaves no step and keeps what could be redone.
  if (!it->second.changes.empty()) {
    undoStack.push_back(
        UndoStep{it->second.id, std::move(it->second.name), std::move(it->second.changes)});
    // Cleared again at the end because an undo while the group was open may have filled it.
    redoStack.clear();
  }
  openGroups.erase(it);
}

void HostModel::Core::startAction(ClipID clipID, const FxTileableEffect* effect) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  if (it == clips.end()) return;
  // An instance that has been replaced can no longer open an action for the clip.
  if (effect == nullptr || effect != it->second->effect.get()) {
    violationLocked("startAction with an effect that is not the clip's instance");
    return;
  }
  ClipState& clip = *it->second;
  // Actions nest; the start time is that of the outermost one.
  if (clip.actionDepth++ == 0) {
    clip.actionBegan = std::chrono::steady_clock::now();
    clip.actions.open = true;
  }
}

void HostModel::Core::endAction(ClipID clipID, const FxTileableEffect* effect) {
  {
    std::lock_guard lock(mutex);
    const auto it = clips.find(clipID);
    if (it == clips.end()) return;
    if (effect == nullptr || effect != it->second->effect.get() || it->second->actionDepth == 0) {
      violationLocked("endAction without a matching startAction");
      return;
    }
    ClipState& clip = *it->second;
    // An inner end neither counts as an ended action nor wakes the viewer.
    if (--clip.actionDepth > 0) return;
    ++clip.actions.ended;
    clip.actions.lastEndedBegan = clip.actionBegan;
    clip.actions.open = false;
  }
  viewerLook(clipID);
}

// Moves the newest step from one stack to the other and sets its values. Returns false when there
// is nothing to undo or redo.
bool HostModel::Core::applyStep(bool undoing) {
  std::lock_guard lock(mutex);
  auto& from = undoing ? undoStack : redoStack;
  auto& to = undoing ? redoStack : undoStack;
  if (from.empty()) return false;
  UndoStep step = std::move(from.back());
  from.pop_back();
  auto restore = [&](const ParameterChange& change) {
    const auto it = clips.find(change.clip);
    if (it == clips.end()) return;
    HostParameter* p = it->second->find(change.parameterID);
    if (p == nullptr) return;
    const ParameterValue& target = undoing ? change.before : change.after;
    const std::optional<ParameterValue> taken = p->accepted(target);
    // A value already in place, or one the parameter no longer takes, sends no notification.
    if (!taken || *taken == p->value) return;
    p->value = *taken;
    it->second->renderStates.clear();
    // The step's id travels with the notification, so the effect's reaction is folded into this
    // step instead of clearing the redo stack.
    notifyLocked(change.clip, change.parameterID, currentTime, ChangeOrigin{step.id, undoing});
  };
  if (undoing) {
    // Undo runs backwards because a group may hold several changes of one parameter: for 1 to 2
    // and 2 to 3 it sets 2, then 1. Run forwards it would end at 2.
    std::for_each(step.changes.rbegin(), step.changes.rend(), restore);
  } else {
    std::for_each(step.changes.begin(), step.changes.end(), restore);
  }
  // `mutex` is held until the step is on its new stack, so the deliveries posted above, which take
  // it first, will find it there.
  to.push_back(std::move(step));
  return true;
}

}  // namespace TarvelHost
