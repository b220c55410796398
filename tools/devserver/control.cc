/*
 * Answers the requests under "/__control", each naming one command in its path. handle_control
 * strips the prefix, picks the command by comparing strings, takes arguments from the query (or,
 * for a fault, from a JSON body) and reads or changes the server's state before building the
 * reply. Arguments are checked before anything is changed, so a 400 leaves the settings as they
 * were. Going offline is only noted in the returned ControlOutcome, for the caller to carry out.
 */
#include "devserver/control.h"

#include "devserver/encoding.h"
#include "devserver/faults.h"
#include "devserver/files.h"
#include "devserver/routes.h"

#include <boost/beast/http/verb.hpp>

#include <charconv>
#include <string>

namespace kelvane::devserver {

namespace http = boost::beast::http;

namespace {

// No slash at the end: the command keeps its own, so "/__control/state" leaves "/state".
constexpr std::string_view kPrefix = "/__control";

// The decoded value of query parameter `name`, if present.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name)
{
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    // The first pair with the name wins, and names are compared without decoding. With
    // "a=1&path=%2Fx" the second round finds "path" and decodes its value to "/x". A pair without
    // "=" is treated as having an empty value.
    while (!query.empty()) {
        auto ampersand = query.find('&');
        auto pair = query.substr(0, ampersand);
        auto equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return percent_decode(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        query = ampersand == std::string_view::npos ? std::string_view{} : query.substr(ampersand + 1);
    }
    return std::nullopt;
}

// Gives nullopt for missing, empty, negative and overflowing text alike, so a caller that treats a
// missing value differently must look at the text itself. The number has to fill the whole text:
// "250" gives 250, "250ms" gives nothing.
std::optional<long long> parse_count(const std::optional<std::string>& text)
{
    long long value = 0;
    if (!text || text->empty())
        return std::nullopt;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value < 0)
        return std::nullopt;
    return value;
}

Reply ok()
{
    return json_reply(200, {{"ok", true}});
}
Reply bad_request(std::string_view why)
{
    return text_reply(400, why);
}

Reply method_not_allowed(std::string_view allowed)
{
    auto reply = text_reply(405, "method not allowed");
    reply.headers.emplace_back("Allow", std::string(allowed));
    return reply;
}

nlohmann::json request_json(const RecordedRequest& request)
{
    return {
        {"method", request.method},
        {"target", request.target},
        {"contentType", request.content_type},
        {"acceptEncoding", request.accept_encoding},
        {"userAgent", request.user_agent},
        {"cacheControl", request.cache_control},
        {"range", request.range},
        {"ifRange", request.if_range},
        {"length", request.body.size()},
        {"sha256", body_digest(request.body)},
        {"body", request.body},
    };
}

nlohmann::json state_json(const ServerState& state, bool offline)
{
    auto faults = nlohmann::json::array();
    for (const auto& fault : state.faults())
        faults.push_back(fault_to_json(fault));
    auto encodings = nlohmann::json::array();
    for (const auto& rule : state.encodings())
        encodings.push_back({{"pattern", rule.pattern}, {"encoding", rule.encoding}});
    return {
        {"latencyMs", state.latency().count()},
        {"offline", offline},
        {"faults", faults},
        {"encodings", encodings},
        {"ranges", state.ranges()},
    };
}

} // namespace

bool is_control_path(std::string_view path)
{
    // The equality test comes first to keep the index in range: a path that starts with the prefix
    // but differs from it has at least one more character. "/__controls" fails the slash test.
    return path == kPrefix || (path.starts_with(kPrefix) && path[kPrefix.size()] == '/');
}

ControlOutcome handle_control(const Request& request, Server& server)
{
    std::string_view target = request.target();
    // Needs a path that is_control_path accepted: substr throws std::out_of_range if the path is
    // shorter than the prefix. The bare prefix gives an empty command, which ends in the 404.
    std::string_view command = path_of(target).substr(kPrefix.size());
    bool is_post = request.method() == http::verb::post;
    bool is_get = request.method() == http::verb::get;
    auto& state = server.state();

    if (command == "/state") {
        if (!is_get)
            return method_not_allowed("GET");
        return json_reply(200, state_json(state, server.offline()));
    }
    if (command == "/requests") {
        if (is_get) {
            auto list = nlohmann::json::array();
            for (const auto& recorded : state.requests())
                list.push_back(request_json(recorded));
            return json_reply(200, list);
        }
        if (request.method() == http::verb::delete_) {
            state.clear_requests();
            return ok();
        }
        return method_not_allowed("GET, DELETE");
    }
    if (command == "/count") {
        if (!is_get)
            return method_not_allowed("GET");
        auto path = query_parameter(target, "path");
        if (!path)
            return bad_request("count needs ?path=");
        return json_reply(200, {{"count", state.count(*path)}});
    }

    // One method check for the commands that change settings. They are listed by name so that an
    // unknown command gets 404 whatever its method, not 405.
    if (!is_post
        && (command == "/latency" || command == "/offline" || command == "/fault" || command == "/clear"
            || command == "/encode" || command == "/ranges"))
        return method_not_allowed("POST");

    if (command == "/latency") {
        auto ms = parse_count(query_parameter(target, "ms"));
        if (!ms)
            return bad_request("latency needs ?ms=N");
        state.set_latency(std::chrono::milliseconds(*ms));
        return ok();
    }
    if (command == "/offline") {
        auto seconds_text = query_parameter(target, "seconds");
        auto seconds = parse_count(seconds_text);
        // Leaving seconds out is allowed and sets no return time; seconds that are given but do
        // not parse are an error.
        if (seconds_text && !seconds)
            return bad_request("seconds must be a whole number");
        ControlOutcome outcome = ok();
        outcome.go_offline = true;
        if (seconds)
            outcome.back_after = std::chrono::seconds(*seconds);
        return outcome;
    }
    if (command == "/fault") {
        auto fault = fault_from_json(request.body());
        if (!fault)
            return bad_request(fault.error());
        state.add_fault(std::move(*fault));
        return ok();
    }
    if (command == "/clear") {
        // Goes through the server, not just the state's fault list, because stalled answers have
        // to be released too.
        server.clear_faults();
        return ok();
    }
    if (command == "/ranges") {
        auto answered = query_parameter(target, "answered");
        // A missing parameter is an empty optional, which equals neither string, so it is refused
        // here as well.
        if (answered != "0" && answered != "1")
            return bad_request("ranges needs ?answered=0 or ?answered=1");
        state.set_ranges(answered == "1");
        return ok();
    }
    if (command == "/encode") {
        auto pattern = query_parameter(target, "pattern");
        auto encoding = query_parameter(target, "encoding");
        if (!pattern || pattern->empty() || !encoding || !is_supported_encoding(*encoding))
            return bad_request("encode needs ?pattern=GLOB&encoding=gzip|br");
        state.encode_matching(std::move(*pattern), std::move(*encoding));
        return ok();
    }
    return text_reply(404, "unknown control command");
}

} // namespace kelvane::devserver
