#pragma once
// The answers of the ordinary routes: the "/api/" echo and the static files of the document root.
// Callable from any thread.

#include "devserver/encoding.h"
#include "devserver/reply.h"
#include "devserver/state.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::devserver {

// Lower-case hex of the first 16 bytes of the SHA-256 of `bytes`.
[[nodiscard]] std::string body_digest(std::string_view bytes);

// {"method", "path" (with query, as received), "contentType" (null when absent), "length",
// "sha256"} for any method.
[[nodiscard]] Reply answer_api(const Request& request);

// GET and HEAD of a file under `root` (canonical, or empty for none), encoded when a rule of
// `state` says so and the request accepts it, with its validators; always the whole file (the
// session answers ranges once the faults have had their say).
[[nodiscard]] Reply answer_file(
    const Request& request, const std::filesystem::path& root, const ServerState& state, CompressionCache& cache);

} // namespace kelvane::devserver
