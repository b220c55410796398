#pragma once
// A Shell over a fresh data directory, talking to a dev server on 127.0.0.1 that serves a
// fixture game, and the runtime to drive it.

#include "devserver/devserver.h"
#include "protocol/http.h"
#include "shell/shell.h"
#include "support/game_fixture.h"
#include "support/temp_dir.h"

#include <memory>

namespace kelvane::testing {

class ShellHarness {
public:
    explicit ShellHarness(GameFixture game = GameFixture::small(), Timing timing = fast_timing());
    ~ShellHarness();

    // Builds a new Shell over the same data directory, as a restart would.
    void restart();

    template <class T> T run(Task<T> task) { return runtime.block_on(std::move(task)); }
    Response request(Request request);
    Response get(std::string path) { return request(testing::get(std::move(path))); }

    [[nodiscard]] std::filesystem::path data() const { return data_dir.path(); }

    GameFixture game;
    Timing timing;
    TempDir root_dir;
    TempDir data_dir;
    Runtime runtime;
    devserver::DevServer server;
    std::shared_ptr<Shell> shell;
};

} // namespace kelvane::testing
