#include "json/json.h"

#include <algorithm>
#include <unordered_map>

namespace kelvane::json {

namespace {

// Builds the tree from SAX events with an explicit stack, so that deep nesting is refused
// instead of exhausting the thread's stack.
class Builder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
    bool string(string_t& v) { return put(Value(std::move(v))); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name)
    {
        auto* object = stack_.back()->get_ptr<Value::object_t*>();
        if (object->contains(name))
            repeated_[object].insert(name);
        pending_key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<Document> finish()
    {
        if (!stack_.empty())
            return std::nullopt;
        std::set<std::pair<const Value::object_t*, std::string>> repeated;
        for (auto& [object, names] : repeated_)
            for (auto& name : names)
                repeated.emplace(object, name);
        return Document(std::move(root_), std::move(repeated));
    }

private:
    // Places a value where the parser is: the root, the next array element, or the member whose
    // key came last (a repeated key replaces the earlier value).
    Value* place(Value value)
    {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Value& slot = parent[pending_key_];
        forget(slot);
        slot = std::move(value);
        return &slot;
    }

    // Drops what was noted about the objects inside `value`, which is about to be replaced: their
    // storage may be reused by later objects, which must not inherit their repeated members.
    // One lookup per object replaced, so that a document of many repeated nested objects is read
    // in time proportional to its size. Nothing to drop when nothing was noted.
    void forget(const Value& value)
    {
        if (repeated_.empty())
            return;
        if (const auto* members = value.get_ptr<const Value::object_t*>()) {
            repeated_.erase(members);
            for (const auto& [name, member] : *members)
                forget(member);
        } else if (value.is_array()) {
            for (const auto& element : value)
                forget(element);
        }
    }

    bool put(Value value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Value container)
    {
        if (stack_.size() >= kMaxDepth)
            return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        stack_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Value*> stack_;
    std::string pending_key_;
    std::unordered_map<const Value::object_t*, std::set<std::string>> repeated_;
};

} // namespace

Document::Document(Value root, std::set<std::pair<const Value::object_t*, std::string>> repeated)
    : root_(std::move(root))
    , repeated_(std::move(repeated))
{
}

bool Document::repeated(const Value& object, std::string_view name) const
{
    const auto* members = object.get_ptr<const Value::object_t*>();
    if (members == nullptr)
        return false;
    return repeated_.contains({members, std::string(name)});
}

std::optional<Document> parse(std::string_view text)
{
    Builder builder;
    bool ok = false;
    try {
        ok = Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        return std::nullopt;
    return builder.finish();
}

std::optional<std::vector<const Value*>> record_members(
    const Document& document, const Value& value, std::initializer_list<std::string_view> names, std::size_t min_items)
{
    std::vector<const Value*> members(names.size(), nullptr);
    if (value.is_object()) {
        std::size_t index = 0;
        for (auto name : names) {
            if (document.repeated(value, name))
                return std::nullopt;
            if (auto found = value.find(name); found != value.end())
                members[index] = &*found;
            ++index;
        }
        return members;
    }
    if (value.is_array()) {
        if (value.size() < min_items || value.size() > names.size())
            return std::nullopt;
        for (std::size_t index = 0; index < value.size(); ++index)
            members[index] = &value[index];
        return members;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> read_size(const Value& value)
{
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<std::string> read_string(const Value& value)
{
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

std::string write(const Value& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace kelvane::json
