/*
 * Builds complete replies for the two ordinary routes: a JSON echo of the request, and a file from
 * the document root. For a file, the lookup result picks an error status or a path; the bytes are
 * then read, headers added by the rules in the server state, the body possibly swapped for a
 * compressed one, and the validators computed last. HEAD takes the same path as GET and is only
 * marked at the end, so both announce the same length.
 */
#include "devserver/routes.h"

#include "devserver/files.h"
#include "devserver/ranges.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <openssl/evp.h>

#include <array>

namespace kelvane::devserver {

namespace http = boost::beast::http;

namespace {

// A missing header and an empty one give the same result.
std::string header_value(const Request& request, http::field field)
{
    auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
}

} // namespace

std::string body_digest(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(32, '0');
    // Each byte becomes two digits, high half first: 0x3a turns into "3a". The 16 bytes used fill
    // the 32 characters exactly.
    for (std::size_t i = 0; i < 16; ++i) {
        name[2 * i] = kHex[hash[i] >> 4];
        name[2 * i + 1] = kHex[hash[i] & 0x0f];
    }
    return name;
}

// The body is only counted and hashed, not echoed, so a client can check an upload by comparing
// length and digest.
Reply answer_api(const Request& request)
{
    auto content_type = request.find(http::field::content_type);
    nlohmann::json document = {
        {"method", std::string(request.method_string())},
        {"path", std::string(request.target())},
        {"contentType",
            content_type == request.end() ? nlohmann::json(nullptr)
                                          : nlohmann::json(std::string(content_type->value()))},
        {"length", request.body().size()},
        {"sha256", body_digest(request.body())},
    };
    auto reply = json_reply(200, document);
    reply.head_only = request.method() == http::verb::head;
    return reply;
}

Reply answer_file(
    const Request& request, const std::filesystem::path& root, const ServerState& state, CompressionCache& cache)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto reply = text_reply(405, "method not allowed");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    auto lookup = find_file(root, request.target());
    // The three failures are dealt with first, which leaves the path as the only alternative for
    // std::get below.
    if (std::holds_alternative<BadPath>(lookup))
        return text_reply(400, "bad path");
    if (std::holds_alternative<OutsideRoot>(lookup))
        return text_reply(403, "forbidden");
    if (std::holds_alternative<NotFound>(lookup))
        return text_reply(404, "not found");
    const auto& file = std::get<std::filesystem::path>(lookup);
    auto bytes = read_whole_file(file);
    // A file that was found but cannot be read, for instance because it was removed in between, is
    // reported like a missing one.
    if (!bytes)
        return text_reply(404, "not found");

    Reply reply{200, {{"Content-Type", std::string(content_type_for(file))}}, std::move(*bytes)};
    // The rules see the path without its query, so "/a.js?v=2" is matched as "/a.js".
    auto path = path_of(request.target());
    if (state.attachment(path))
        reply.headers.emplace_back("Content-Disposition", "attachment");
    if (state.immutable(path))
        reply.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    if (auto encoding = state.encoding_for(path)) {
        // Added even when the plain body is sent, because a cache must know that the answer
        // depends on Accept-Encoding.
        reply.headers.emplace_back("Vary", "Accept-Encoding");
        if (accepts_encoding(header_value(request, http::field::accept_encoding), *encoding)) {
            // Without a compressed result the plain body stays, and no Content-Encoding is
            // claimed.
            if (auto compressed = cache.get(file, reply.body, *encoding)) {
                reply.body = std::move(*compressed);
                reply.headers.emplace_back("Content-Encoding", *encoding);
            }
        }
    }
    // Must follow the encoding step: add_validators looks for Content-Encoding to choose a weak
    // tag and leave out Accept-Ranges.
    add_validators(reply, file);
    reply.head_only = request.method() == http::verb::head;
    return reply;
}

} // namespace kelvane::devserver
