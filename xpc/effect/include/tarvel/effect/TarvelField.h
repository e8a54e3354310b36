// Field storage of the effect instance: every field has a public getter named after it and a
// private setter set<Name> (only the instance's own members, its subsystems, write fields),
// atomic as a whole. Scalars are single atomic loads and stores. Strings, arrays, objects and
// time values are copied out and replaced in one step under a small lock of the field's own; a
// replaced value is dropped after that lock is released. Accessors do no other work.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace Tarvel {

template <class T>
class LockedField {
 public:
  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // `value` now holds the old value and goes here, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace Tarvel

// A scalar field `name` of `Type` with name() and Setter(value).
#define TARVEL_SCALAR_FIELD(Type, name, Setter)              \
 public:                                                     \
  Type name() const noexcept { return name##_.load(); }      \
                                                             \
 private:                                                    \
  void Setter(Type value) noexcept { name##_.store(value); } \
  std::atomic<Type> name##_ {}

// A field of `Type` (string, array, object, time value) with name() returning a copy and
// Setter(value) replacing it in one step.
#define TARVEL_VALUE_FIELD(Type, name, Setter)                 \
 public:                                                       \
  Type name() const { return name##_.load(); }                 \
                                                               \
 private:                                                      \
  void Setter(Type value) { name##_.store(std::move(value)); } \
  ::Tarvel::LockedField<Type> name##_
