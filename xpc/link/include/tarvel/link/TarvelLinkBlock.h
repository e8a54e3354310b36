// An owner for what the link client hands out from malloc (a frame's pixels, a comp list's or
// a reply's text), freed with free() when the owner goes: one deleter for the client's own
// failure paths and for everyone it hands blocks to.
#pragma once

#include <cstdlib>
#include <memory>

struct TarvelLinkFree {
  void operator()(void* block) const noexcept { std::free(block); }
};

template <typename T>
using TarvelLinkBlock = std::unique_ptr<T, TarvelLinkFree>;
