// How a picture's conversion spreads over threads: a RowRunner runs body(first, end) over row
// ranges that together cover [0, rows) once each, on whatever threads it likes, and returns when
// all have run. Rows of the conversions here are independent of each other, so a caller with
// workers of its own converts pictures in bands; by default the caller converts them alone.
#pragma once

#include <functional>

namespace Media {

using RowBody = std::function<void(int first, int end)>;
using RowRunner = std::function<void(int rows, const RowBody& body)>;

// All rows at once, on the calling thread.
void runRowsHere(int rows, const RowBody& body);

}  // namespace Media
