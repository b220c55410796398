#pragma once
// The one set of JSON reading rules for every document the program reads, and compact writing.
//
// Reading: a document is one JSON value with only white space around it; strings must be valid
// UTF-8; nesting deeper than `kMaxDepth` is refused. A repeated member name is kept (the later
// value wins) but remembered, so that a record whose own member is repeated can be refused while
// a map such as "files" keeps its later entry. Invalid documents read as absent.
// Writing: compact, object members in ascending byte order of their names.
// Pure functions; safe from any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::json {

using Value = nlohmann::json;

inline constexpr std::size_t kMaxDepth = 512;

// A parsed document with the members that its objects carried more than once.
class Document {
public:
    Document(Value root, std::set<std::pair<const Value::object_t*, std::string>> repeated);

    [[nodiscard]] const Value& root() const { return root_; }
    [[nodiscard]] Value take_root() && { return std::move(root_); }

    // True if `object` (a node of this document) carried the member `name` more than once.
    [[nodiscard]] bool repeated(const Value& object, std::string_view name) const;

private:
    Value root_;
    std::set<std::pair<const Value::object_t*, std::string>> repeated_;
};

// Parses `text` under the rules above; nullopt for anything invalid.
[[nodiscard]] std::optional<Document> parse(std::string_view text);

// The members of a record, in declaration order, given either as an object with named members
// (any order, other names skipped, none repeated) or as an array of the values in declaration
// order with `min_items` to `names.size()` elements. Missing members are null pointers.
// nullopt when the value is neither form or a member of the record is repeated.
[[nodiscard]] std::optional<std::vector<const Value*>> record_members(
    const Document& document, const Value& value, std::initializer_list<std::string_view> names, std::size_t min_items);

// An unsigned integer written without sign, fraction or exponent.
[[nodiscard]] std::optional<std::uint64_t> read_size(const Value& value);
[[nodiscard]] std::optional<std::string> read_string(const Value& value);

// Compact text of a value.
[[nodiscard]] std::string write(const Value& value);

} // namespace kelvane::json
