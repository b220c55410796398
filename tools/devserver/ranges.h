#pragma once
// Byte ranges of file answers (one "bytes=" range, with If-Range against the answer's strong ETag
// or its Last-Modified date), the validators that If-Range names, and the replaced file of the
// `change` fault. Pure functions of their arguments.

#include "devserver/reply.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::devserver {

// The value of header `name` (case-insensitive), if the reply has it.
[[nodiscard]] std::optional<std::string> reply_header(const Reply& reply, std::string_view name);

// ETag (from the file's modification time and size, as nginx makes it; weak for an encoded body),
// Last-Modified and, for a body sent as it is on disk, Accept-Ranges.
void add_validators(Reply& reply, const std::filesystem::path& file);

// The answer as if the file had been replaced by one of the same length: a few bytes changed,
// another ETag and another date.
void change_representation(Reply& reply);

// Turns a 200 answer to a GET with a satisfiable single range into a 206 of that range (416 when
// it starts past the end), unless If-Range names another validator or the body is encoded. With
// `wrong_content_range` the 206 starts one byte past the one asked for (and its Content-Range says so).
void answer_range(const Request& request, Reply& reply, bool wrong_content_range = false);

} // namespace kelvane::devserver
