/*
 * Feeds short JSON texts to the parser and checks which it refuses, how it treats repeated names
 * and nesting, and what text the writer gives back. The reading rules are one table: a row pairs a
 * text with a check that runs on the parsed document, or with an empty check when parsing must
 * fail. Record checks pass the document along with the value, because the value keeps one of two
 * equal names and cannot tell that there were two. The writing test compares whole output strings,
 * so member order and spacing count.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using json::Document;
using json::Value;

// The value at `pointer` (JSON pointer syntax) of a parsed document.
const Value& at(const Document& document, const char* pointer)
{
    return document.root().at(Value::json_pointer(pointer));
}

bool is_record(
    const Document& document, const char* pointer, std::initializer_list<std::string_view> names, std::size_t min_items)
{
    // Reduces the lookup to yes or no. The order of `names` matters for the array form, where the
    // position stands for the name; `min_items` says how many of the leading names must be
    // present.
    return json::record_members(document, at(document, pointer), names, min_items).has_value();
}

TEST(Json, ReadingRules)
{
    using Check = std::function<void(const Document&)>;
    struct Case {
        const char* what;
        std::string text;
        Check check; // empty: the document must be refused
    };
    // Together with `deepest_close` this nests exactly kMaxDepth arrays. Putting "[]" between the
    // two makes kMaxDepth + 1, the smallest nesting that must be refused.
    const std::string deepest(json::kMaxDepth, '[');
    const std::string deepest_close(json::kMaxDepth, ']');
    const Case cases[] = {
        {"white space around the document", " \t\r\n{\"build\": \"7\"} \n\t",
            [](const Document& d) { EXPECT_EQ(json::read_string(at(d, "/build")), "7"); }},
        {"text after the document", "{\"build\":\"7\"} x", {}},
        {"second document", "{}{}", {}},
        {"second number", "1 2", {}},
        {"empty text", "", {}},
        {"only white space", " \n", {}},
        {"a repeated record member is refused at depth", R"({"files":{"a.js":{"digest":"x","digest":"y","size":1}}})",
            [](const Document& d) {
                // The repetition counts against the object that holds it, not against the objects
                // around it: the root below is still a record.
                EXPECT_FALSE(is_record(d, "/files/a.js", {"digest", "size"}, 2));
                EXPECT_TRUE(is_record(d, "", {"files"}, 1));
            }},
        {"a repeated map key keeps the later value", R"({"files":{"a.js":["x",1],"a.js":["y",2]}})",
            [](const Document& d) {
                // An object used as a map is not read through record_members, so its repeated key
                // does no harm there: ["y",2] replaces ["x",1] and one entry is left. The document
                // still reports the key as repeated.
                EXPECT_EQ(json::read_string(at(d, "/files/a.js/0")), "y");
                EXPECT_EQ(d.root().at("files").size(), 1u);
                EXPECT_TRUE(is_record(d, "", {"files"}, 1));
                EXPECT_TRUE(d.repeated(at(d, "/files"), "a.js"));
            }},
        {"a repeated member of the record itself", R"({"build":"1","files":{},"build":"2"})",
            [](const Document& d) {
                EXPECT_FALSE(is_record(d, "", {"build", "files"}, 2));
            }},
        {"same member name in different objects is no repetition", R"({"a":{"x":1},"b":{"x":2}})",
            [](const Document& d) {
                EXPECT_TRUE(is_record(d, "/a", {"x"}, 1));
                EXPECT_TRUE(is_record(d, "/b", {"x"}, 1));
            }},
        // The replaced object's storage is free for the objects that follow.
        {"a replaced object's repetition does not stick to later objects",
            R"({"m":{"a":{"x":1,"x":2},"a":{}},"b":{"x":1},"c":{"x":1},"d":[{"x":1}]})",
            [](const Document& d) {
                // What is left at /m/a is the second, empty object. It passes with a minimum of 0,
                // although the object it replaced had "x" twice.
                EXPECT_TRUE(is_record(d, "/m/a", {"x"}, 0));
                EXPECT_TRUE(is_record(d, "/b", {"x"}, 1));
                EXPECT_TRUE(is_record(d, "/c", {"x"}, 1));
                EXPECT_TRUE(is_record(d, "/d/0", {"x"}, 1));
            }},
        {"members in any order, others skipped", R"({"size":3,"extra":[1,{}],"digest":"x"})",
            [](const Document& d) {
                // The result follows the order of the names asked for, not that of the text:
                // "size" comes first in the text but lands at index 1. With a minimum of 2 the
                // third name may be absent and yields a null pointer, so test optional entries
                // before use.
                auto members = json::record_members(d, d.root(), {"digest", "size", "missing"}, 2);
                ASSERT_TRUE(members.has_value());
                EXPECT_EQ(json::read_string(*(*members)[0]), "x");
                EXPECT_EQ(json::read_size(*(*members)[1]), 3u);
                EXPECT_EQ((*members)[2], nullptr);
            }},
        {"array form of a record", R"([["x"],["x",1],["x",1,2],[],"x"])",
            [](const Document& d) {
                // For an array the length decides: it must lie between the minimum and the number
                // of names. One element against two names fails with a minimum of 2 and passes
                // with 1; three elements fail.
                EXPECT_FALSE(is_record(d, "/0", {"digest", "size"}, 2)) << "too few";
                EXPECT_TRUE(is_record(d, "/0", {"digest", "size"}, 1)) << "optional last field";
                auto members = json::record_members(d, at(d, "/1"), {"digest", "size"}, 2);
                ASSERT_TRUE(members.has_value());
                EXPECT_EQ(json::read_size(*(*members)[1]), 1u);
                EXPECT_FALSE(is_record(d, "/2", {"digest", "size"}, 2)) << "too many";
                EXPECT_FALSE(is_record(d, "/3", {"digest", "size"}, 1)) << "empty";
                EXPECT_FALSE(is_record(d, "/4", {"digest", "size"}, 1)) << "neither form";
            }},
        {"sizes", R"([0,18446744073709551615,18446744073709551616,1e30,-1,1.5,1e3,1E3,-0,1.0,"1",true,null])",
            [](const Document& d) {
                // The second element is 2^64 - 1, the largest size, and the third is one more.
                // Spelling counts as well as value: 1e3 and 1.0 are whole numbers but are no
                // sizes, and neither is -0.
                const std::vector<std::optional<std::uint64_t>> expected{
                    0u, 18446744073709551615u, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
                // Stops here on a mismatch, since the loop below indexes the document by the
                // length of `expected`.
                ASSERT_EQ(d.root().size(), expected.size());
                for (std::size_t i = 0; i < expected.size(); ++i)
                    EXPECT_EQ(json::read_size(d.root()[i]), expected[i]) << "element " << i << ": " << d.root()[i];
            }},
        {"a number beyond double range", "[1e400]", {}},
        {"invalid UTF-8 byte in a string", "[\"a\xff\"]", {}},
        {"overlong UTF-8 in a string", "[\"\xc0\xaf\"]", {}},
        {"encoded surrogate in a string", "[\"\xed\xa0\x80\"]", {}},
        {"truncated UTF-8 sequence", "[\"\xe2\x82\"]", {}},
        {"lone surrogate escape", R"(["\ud800"])", {}},
        {"invalid UTF-8 in a member name", "{\"\xff\":1}", {}},
        {"valid UTF-8 and escapes", "[\"\xc3\xa9\\u00e9\xf0\x9f\x8e\xae\"]",
            [](const Document& d) { EXPECT_EQ(json::read_string(at(d, "/0")), "\xc3\xa9\xc3\xa9\xf0\x9f\x8e\xae"); }},
        {"100000 opening brackets", std::string(100000, '['), {}},
        {"100000 nested arrays, closed", std::string(100000, '[') + std::string(100000, ']'), {}},
        {"nesting one deeper than the limit", deepest + "[]" + deepest_close, {}},
        {"nesting at the limit", deepest + deepest_close, [](const Document& d) { EXPECT_TRUE(d.root().is_array()); }},
        {"objects nested at the limit",
            [] {
                // Builds kMaxDepth objects, each the member "a" of the one before. The innermost
                // value is the number 1, which adds no level, so the text stays at the limit.
                std::string text;
                for (std::size_t i = 0; i < json::kMaxDepth; ++i)
                    text += "{\"a\":";
                return text + "1" + std::string(json::kMaxDepth, '}');
            }(),
            [](const Document& d) { EXPECT_TRUE(d.root().is_object()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto document = json::parse(c.text);
        // An empty std::function converts to false, which marks the rows whose text must be
        // refused.
        if (!c.check) {
            EXPECT_FALSE(document.has_value());
            continue;
        }
        // A failure here leaves the whole test, so the rows after it do not run; the trace names
        // the row.
        ASSERT_TRUE(document.has_value());
        c.check(*document);
    }
}

TEST(Json, WritesCompactlyWithMembersInByteOrder)
{
    auto document
        = json::parse("{ \"b\": 1, \"a\": [true, null, \"x\"], \"B\": {\"z\": 0, \"y\": -2.5}, \"\xc3\xa9\": \"\" }");
    ASSERT_TRUE(document.has_value());
    // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), and the two-byte letter, which
    // starts with 0xc3, last. That letter is written as its raw bytes, not as an escape.
    EXPECT_EQ(json::write(document->root()),
        "{\"B\":{\"y\":-2.5,\"z\":0},\"a\":[true,null,\"x\"],\"b\":1,\"\xc3\xa9\":\"\"}");
    // The size is 2^64 - 1, which a double cannot hold exactly, so the digits come out right only
    // if the value stays an unsigned integer.
    Value built = {{"size", 18446744073709551615u}, {"digest", "ba7816bf8f01cfea414140de5dae2223"}};
    EXPECT_EQ(json::write(built), R"({"digest":"ba7816bf8f01cfea414140de5dae2223","size":18446744073709551615})");
}

} // namespace
} // namespace kelvane
