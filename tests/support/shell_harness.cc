/*
 * Wires a served fixture game to a shell and runs the shell's tasks to completion on the harness's
 * runtime.
 */
#include "support/shell_harness.h"

#include "protocol/router.h"

#include <stdexcept>

namespace kelvane::testing {

namespace {

devserver::Options server_options(const std::filesystem::path& root)
{
    devserver::Options options;
    options.root = root;
    return options;
}

} // namespace

// The comma expression writes the document root before the server is constructed, and it uses the
// member game because the parameter has been moved from.
ShellHarness::ShellHarness(GameFixture game_, Timing timing_)
    : game(std::move(game_))
    , timing(timing_)
    , runtime(2)
    , server((write_docroot(root_dir.path(), game), server_options(root_dir.path())))
{
    restart();
}

ShellHarness::~ShellHarness()
{
    // Background tasks hold the shell; stop them before the server and directories go.
    runtime.shutdown();
}

// The current shell is replaced only after the new one was built.
void ShellHarness::restart()
{
    auto built = build_shell(runtime, data_dir.path(), server.origin(), timing, fast_net());
    if (!built)
        throw std::runtime_error(built.error().text);
    shell = *built;
}

Response ShellHarness::request(Request request)
{
    return runtime.block_on(handle_request(shell, std::move(request)));
}

} // namespace kelvane::testing
