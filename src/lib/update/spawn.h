#pragma once
// Starting and waiting for the programs the update runs: the install helper (from the program)
// and dpkg (from the helper). Any thread.

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kelvane {

// Adds the child's descriptor set-up (dup2, open, close) to `actions`.
using SpawnActions = std::function<void(posix_spawn_file_actions_t& actions)>;

// Starts `arguments[0]` (a path; no search) with `arguments` and `environment`, with the
// descriptors `set_up` arranges, every signal at its default and none blocked: the runtime's
// threads run with signals blocked, and no child may inherit that. The child's process id, or
// posix_spawn's error number.
[[nodiscard]] std::expected<pid_t, int> spawn_program(
    const std::vector<std::string>& arguments, char* const* environment, const SpawnActions& set_up);

// Waits for `pid` to end, through interruptions: its wait status, or the error number.
[[nodiscard]] std::expected<int, int> wait_for(pid_t pid);

} // namespace kelvane
