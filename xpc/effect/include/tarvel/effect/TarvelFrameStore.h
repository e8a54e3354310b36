// The frames of all instances of the service, shared by their cache key and held within a
// budget of bytes.
//
// Clips linked to the same comp show the same frame when they show the same time of it at the
// same revision and generation: the store keeps that frame once, for all of them. An entry lives
// while some instance holds it as its cached frame (each such instance is one hold); the last
// hold let go drops it. When the frames held pass the budget, the least recently used go first,
// held or not: their instances fetch again when they next need them. The newest frame always
// stays, even when it alone is larger than the budget, so that the tiles of a frame share its
// fetch.
//
// A frame handed out is a shared reference: a tile drawing a frame keeps it alive, and
// unchanged, while the store lets go of it.
//
// Threads: any. One lock of the store's own guards the table; it is taken only to look up,
// add, count or remove entries, with nothing else held by the store and nothing called out.
// Frames the store lets go are dropped after that lock is released.
#pragma once

#include <tarvel/effect/TarvelFrame.h>

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class TarvelFrameStore {
 public:
  explicit TarvelFrameStore(std::size_t budgetBytes) : budget_(budgetBytes) {}
  TarvelFrameStore(const TarvelFrameStore&) = delete;
  TarvelFrameStore& operator=(const TarvelFrameStore&) = delete;

  // The service's store, made on first use with the budget of the frame-memory setting
  // (TarvelFrameBudget.h); null when the setting keeps a frame per instance instead.
  static TarvelFrameStore* process();

  // A new hold on the frame stored under `key`, which becomes the most recently used; null when
  // none is stored.
  TarvelFrameRef acquire(std::string_view key);
  // Whether `frame` is still the one stored under `key`; it becomes the most recently used.
  bool touch(std::string_view key, const TarvelFrame* frame);
  // Stores `frame` (not null) under `key` with one hold and evicts what the budget asks. When
  // `key` already has a frame (another instance fetched it meanwhile), takes a hold on that one
  // instead. Returns the frame held.
  TarvelFrameRef admit(const std::string& key, TarvelFrameRef frame);
  // Lets go of one hold on `frame` under `key`; nothing when that entry has been evicted or
  // replaced meanwhile. Returns the frame when this was its last hold (the entry is gone), for
  // the caller to drop once its own locks are released.
  [[nodiscard]] TarvelFrameRef release(std::string_view key, const TarvelFrame* frame);

  // A new budget, evicting what it asks at once.
  void setBudget(std::size_t budgetBytes);
  std::size_t budget() const;
  // The bytes of pixels stored, and the number of frames.
  std::size_t bytes() const;
  std::size_t frames() const;

 private:
  struct Entry {
    TarvelFrameRef frame;
    std::size_t bytes = 0;
    std::size_t holds = 0;
    std::list<std::string>::iterator age;  // its place in recent_
  };
  using Dropped = std::list<TarvelFrameRef>;
  void makeRecent(Entry& entry);
  // Evicts least recently used entries while the budget is passed, keeping the newest.
  void evictOver(Dropped& dropped);

  mutable std::mutex mutex_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> recent_;  // keys, most recently used first
};
