/*
 * Turns the feed's JSON into an UpdateFeed and back, and does the same for the four-word trusted
 * comment of a package signature. Both parsers stop at the first problem and return it as text, so
 * a caller gets a complete value or none. The writers check nothing: they rely on being given
 * values that the parsers would accept.
 */
#include "lib/update/update_feed.h"

#include "lib/update/semver.h"
#include "json/json.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

namespace kelvane {

namespace {

// Keeps an absent member apart from one of the wrong type: a null pointer gives an empty string, a
// value that is not a string gives nullopt, which the caller reports as an error.
std::optional<std::string> optional_string(const json::Value* value)
{
    if (!value)
        return std::string();
    return json::read_string(*value);
}

bool is_http_url(std::string_view url)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.starts_with(scheme) && url.size() > scheme.size())
            return url.find_first_of(" \t\r\n") == std::string_view::npos;
    }
    return false;
}

// Splits at each single space and keeps empty words, so a doubled space shows up as an extra word
// and an empty text gives one empty word. The views point into `text` and must not outlive it.
std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    while (true) {
        auto space = text.find(' ');
        words.push_back(text.substr(0, space));
        if (space == std::string_view::npos)
            return words;
        text.remove_prefix(space + 1);
    }
}

} // namespace

std::expected<UpdateFeed, std::string> parse_update_feed(std::string_view text)
{
    auto document = json::parse(text);
    if (!document || !document->root().is_object())
        return std::unexpected(std::string("the feed is not a JSON object"));
    // The pointers come back in the order of the names given here; a null one means the member is
    // absent.
    auto members = json::record_members(*document, document->root(), {"version", "pub_date", "notes", "platforms"}, 4);
    if (!members)
        return std::unexpected(std::string("the feed repeats a member"));
    const json::Value* version = (*members)[0];
    const json::Value* pub_date = (*members)[1];
    const json::Value* notes = (*members)[2];
    const json::Value* platforms = (*members)[3];

    UpdateFeed feed;
    auto version_text = version ? json::read_string(*version) : std::nullopt;
    if (!version_text || !parse_semver(*version_text))
        return std::unexpected(std::string("the feed has no semantic version"));
    feed.version = std::move(*version_text);
    auto pub_date_text = optional_string(pub_date);
    auto notes_text = optional_string(notes);
    if (!pub_date_text || !notes_text)
        return std::unexpected(std::string("the feed's pub_date or notes is not a string"));
    feed.pub_date = std::move(*pub_date_text);
    feed.notes = std::move(*notes_text);

    if (!platforms || !platforms->is_object())
        return std::unexpected(std::string("the feed has no platforms object"));
    for (const auto& [name, entry] : platforms->items()) {
        // emplace below would silently keep the first entry of a repeated name, so a repetition is
        // refused before it.
        if (document->repeated(*platforms, name))
            return std::unexpected(fmt::format("the feed names platform {} twice", name));
        auto fields = json::record_members(*document, entry, {"url", "signature"}, 2);
        auto url = fields && (*fields)[0] ? json::read_string(*(*fields)[0]) : std::nullopt;
        auto signature = fields && (*fields)[1] ? json::read_string(*(*fields)[1]) : std::nullopt;
        // One bad entry fails the whole feed, even when it belongs to a platform other than the
        // one running.
        if (!url || !signature || !is_http_url(*url) || signature->empty())
            return std::unexpected(fmt::format("the feed's entry for {} needs an http(s) url and a signature", name));
        feed.platforms.emplace(name, FeedPackage{std::move(*url), std::move(*signature)});
    }
    return feed;
}

std::string write_update_feed(const UpdateFeed& feed)
{
    json::Value platforms = json::Value::object();
    for (const auto& [name, package] : feed.platforms)
        platforms[name] = json::Value{{"url", package.url}, {"signature", package.signature}};
    return json::write(json::Value{
        {"version", feed.version}, {"pub_date", feed.pub_date}, {"notes", feed.notes}, {"platforms", platforms}});
}

// The words are joined by single spaces, so a version or platform that contains a space would not
// parse back.
std::string trusted_comment(const SignedRelease& release)
{
    return fmt::format("{} {} {} timestamp:{}", kUpdateProduct, release.version, release.platform, release.timestamp);
}

std::expected<SignedRelease, std::string> parse_trusted_comment(std::string_view comment)
{
    constexpr std::string_view kTimestamp = "timestamp:";
    auto words = split_words(comment);
    // Exactly four words: a doubled or trailing space makes five and is refused. The version need
    // only be non-empty here; its form is not checked.
    if (words.size() != 4 || words[0] != kUpdateProduct || words[1].empty() || words[2].empty()
        || !words[3].starts_with(kTimestamp))
        return std::unexpected(
            fmt::format("the signed comment \"{}\" does not describe a {} package", comment, kUpdateProduct));
    SignedRelease release;
    release.version = words[1];
    release.platform = words[2];
    auto digits = words[3].substr(kTimestamp.size());
    // from_chars takes no sign or leading space and stops at the first character that is not a
    // digit. Comparing `end` therefore refuses "17x", and a number beyond 64 bits comes back as an
    // error.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), release.timestamp);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(fmt::format("the signed comment \"{}\" has no valid timestamp", comment));
    return release;
}

} // namespace kelvane
