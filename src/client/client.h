#pragma once
// Client build tracking: which build of the web client is served, bringing a newer build's files
// into the blob store before switching to it, and single files of a build for the router.
// Safe to call from any task; checks run one at a time under the check lock.

#include "client/state.h"
#include "runtime/task.h"
#include "json/json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

struct Shell;

// Reads a listing ("/files.json", client.json, the seed's client) under the JSON reading rules.
[[nodiscard]] std::optional<Files> parse_files(std::string_view text);
// The same for a listing inside another document.
[[nodiscard]] std::optional<Files> read_files(const json::Document& document, const json::Value& value);
// A map of paths to [blob name, size] entries; a path given twice keeps its later entry.
[[nodiscard]] std::optional<std::map<std::string, FileEntry>> read_file_map(const json::Value& value);
// The compact JSON form written to client.json.
[[nodiscard]] std::string write_files(const Files& files);

// One check of the server's listing; returns the build current when it ends. Never fails.
[[nodiscard]] Task<std::shared_ptr<const Files>> check_build(std::shared_ptr<Shell> shell);

// The bytes of `name` in `build`, from the store or downloaded and verified; none on any failure.
[[nodiscard]] Task<std::optional<Bytes>> client_file(
    std::shared_ptr<Shell> shell, std::shared_ptr<const Files> build, std::string name);

} // namespace kelvane
