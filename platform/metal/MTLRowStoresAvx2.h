// Vector row stores for the formats that convert (RGBA16Float, BGRA8Unorm): bit for bit what
// the portable stores write, several values a step. Internal to MTLPixelConversion, which hands
// them out only when this CPU runs them. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

bool MTLRowStoresAvx2Supported();
void MTLStoreRowRGBA16FloatAvx2(std::byte* dst, const float* rgba, std::uint32_t count);
void MTLStoreRowBGRA8UnormAvx2(std::byte* dst, const float* rgba, std::uint32_t count);
