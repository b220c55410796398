#include "support/bench_game.h"

#include <cmath>
#include <random>

namespace kelvane::testing {

GameFixture bench_game(std::size_t assets)
{
    auto game = GameFixture::small();
    game.stamp = "bench1";
    game.assets.clear();
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < assets; ++i) {
        // Log-uniform sizes: many small assets, a few large ones, as a game has.
        double exponent = 12.0 + 8.0 * static_cast<double>(i) / static_cast<double>(assets > 1 ? assets - 1 : 1);
        auto size = static_cast<std::size_t>(std::pow(2.0, exponent));
        std::string bytes(size, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        game.assets["pack/asset-" + std::to_string(i) + ".png"] = std::move(bytes);
    }
    return game;
}

} // namespace kelvane::testing
