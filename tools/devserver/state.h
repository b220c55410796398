#pragma once
// The switches every connection reads (latency, faults, encodings) and the record of requests.
// Safe to call from any thread: one mutex, held only inside each member.

#include "devserver/devserver.h"
#include "devserver/faults.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::devserver {

struct EncodingRule {
    std::string pattern;
    std::string encoding;
};

// A fault taken for one request, with the stall generation at that moment: clearing the faults
// starts a new generation, which releases answers stalled under an older one.
struct TakenFault {
    Fault fault;
    std::uint64_t generation = 0;
};

class ServerState {
public:
    explicit ServerState(const Options& options);

    [[nodiscard]] std::chrono::milliseconds latency() const;
    void set_latency(std::chrono::milliseconds latency);

    void add_fault(Fault fault);
    void clear_faults();
    [[nodiscard]] std::optional<TakenFault> take_fault(std::string_view path);
    [[nodiscard]] std::uint64_t generation() const;
    [[nodiscard]] std::vector<Fault> faults() const;

    void encode_matching(std::string pattern, std::string encoding);
    // The encoding of the most recent rule matching `path`.
    [[nodiscard]] std::optional<std::string> encoding_for(std::string_view path) const;
    [[nodiscard]] std::vector<EncodingRule> encodings() const;

    // Whether a file at `path` is sent with `Content-Disposition: attachment`.
    [[nodiscard]] bool attachment(std::string_view path) const;
    // Whether a file at `path` is sent with a one-year immutable cache policy.
    [[nodiscard]] bool immutable(std::string_view path) const;

    void record(RecordedRequest request);
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t count(std::string_view path) const;
    void clear_requests();
    // Whether Range requests get ranges (else always the whole file).
    void set_ranges(bool answered) { ranges_ = answered; }
    [[nodiscard]] bool ranges() const { return ranges_.load(); }

    void add_body_bytes_sent(std::uint64_t bytes) { body_bytes_sent_ += bytes; }
    [[nodiscard]] std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }

private:
    const std::vector<std::string> attachments_;
    std::atomic<std::uint64_t> body_bytes_sent_{0};
    std::atomic<bool> ranges_{true};
    const std::vector<std::string> immutable_;
    mutable std::mutex mutex_;
    // All below guarded by mutex_.
    std::chrono::milliseconds latency_;
    FaultTable faults_;
    std::uint64_t generation_ = 0;
    std::vector<EncodingRule> encodings_;
    std::vector<RecordedRequest> requests_;
};

} // namespace kelvane::devserver
