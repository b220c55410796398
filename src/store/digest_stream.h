#pragma once
// SHA-256 computed piece by piece, so that a blob is named without being held whole: what the store
// runs over a body as it arrives. Used by one thread at a time; it may be handed from one thread to
// another between calls.

#include <memory>
#include <string>
#include <string_view>

namespace kelvane {

class DigestStream {
public:
    DigestStream();
    ~DigestStream();
    DigestStream(DigestStream&&) noexcept;
    DigestStream& operator=(DigestStream&&) noexcept;

    // False if OpenSSL could not make a context: nothing is hashed and `name` is empty.
    [[nodiscard]] bool valid() const;
    // Forgets everything passed so far.
    void restart();
    void update(std::string_view piece);
    // The blob name of everything passed to `update` since the last restart, as `digest` gives it,
    // or empty without a context. Ends the stream: restart before the next update.
    [[nodiscard]] std::string name();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace kelvane
