#pragma once
// Fault patterns and the table of active faults, plus the two text forms a fault can be given in
// (the command line's KIND:PATTERN[:STATUS|LOCATION][:COUNT] and the control endpoint's JSON).
// FaultTable is a plain value: its owner guards it.

#include "devserver/devserver.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::devserver {

// "*" matches any run of characters, "/" included; every other character matches itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

[[nodiscard]] std::string_view fault_kind_name(FaultKind kind);
[[nodiscard]] std::optional<FaultKind> fault_kind_from_name(std::string_view name);

// KIND:PATTERN[:COUNT] for corrupt, truncate, reset and stall; status:PATTERN[:STATUS][:COUNT];
// redirect:PATTERN:LOCATION[:COUNT]. A location that is an origin with a port and no path
// ("http://host:81") takes no count; give it a path ("http://host:81/") to add one.
[[nodiscard]] std::expected<Fault, std::string> parse_fault_spec(std::string_view value);

// {"kind": "status", "pattern": "*", "status": 503, "location": "...", "count": 2}; only "kind"
// is required ("location" too for a redirect).
[[nodiscard]] std::expected<Fault, std::string> fault_from_json(std::string_view text);
[[nodiscard]] nlohmann::json fault_to_json(const Fault& fault);

// Changes a few bytes of `body` (first, middle, last), keeping its length.
void corrupt_bytes(std::string& body);

class FaultTable {
public:
    void add(Fault fault);
    void clear() { faults_.clear(); }

    // The most recently added fault whose pattern matches `path`, with one use of its count
    // spent (a fault whose count runs out is removed).
    [[nodiscard]] std::optional<Fault> take(std::string_view path);

    [[nodiscard]] const std::vector<Fault>& faults() const { return faults_; }

private:
    std::vector<Fault> faults_; // oldest first
};

} // namespace kelvane::devserver
