#pragma once
// A game of many assets for the benchmarks: sizes spread from 4 KiB to 1 MiB, made from a fixed
// seed so that every run measures the same bytes.

#include "support/game_fixture.h"

namespace kelvane::testing {

[[nodiscard]] GameFixture bench_game(std::size_t assets);

} // namespace kelvane::testing
