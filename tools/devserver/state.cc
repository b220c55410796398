/*
 * Holds the settings and the request record that connections share, with one mutex around each
 * access to the guarded members. Readers get copies, so what they hold stays valid after the lock
 * is released. Clearing the faults also advances a counter, which tells a stalled answer that its
 * fault is gone.
 */
#include "devserver/state.h"

#include "devserver/files.h"

#include <algorithm>

namespace kelvane::devserver {

ServerState::ServerState(const Options& options)
    : attachments_(options.attachments)
    , immutable_(options.immutable)
    , latency_(options.latency)
{
    for (const auto& fault : options.faults)
        faults_.add(fault);
}

std::chrono::milliseconds ServerState::latency() const
{
    std::lock_guard lock(mutex_);
    return latency_;
}

void ServerState::set_latency(std::chrono::milliseconds latency)
{
    std::lock_guard lock(mutex_);
    // A negative latency becomes zero: -5 ms is stored as 0.
    latency_ = std::max(latency, std::chrono::milliseconds::zero());
}

void ServerState::add_fault(Fault fault)
{
    std::lock_guard lock(mutex_);
    faults_.add(std::move(fault));
}

void ServerState::clear_faults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
    // An answer stalled at generation 0 now sees 1 and goes on, while a fault taken from here on
    // carries 1 and holds until the next clear.
    ++generation_;
}

std::optional<TakenFault> ServerState::take_fault(std::string_view path)
{
    std::lock_guard lock(mutex_);
    auto fault = faults_.take(path);
    if (!fault)
        return std::nullopt;
    // Read under the same lock as the take. With two locks a clear could come between them, and
    // the stall would carry the new number and miss its release.
    return TakenFault{std::move(*fault), generation_};
}

std::uint64_t ServerState::generation() const
{
    std::lock_guard lock(mutex_);
    return generation_;
}

std::vector<Fault> ServerState::faults() const
{
    std::lock_guard lock(mutex_);
    return faults_.faults();
}

void ServerState::encode_matching(std::string pattern, std::string encoding)
{
    std::lock_guard lock(mutex_);
    encodings_.push_back({std::move(pattern), std::move(encoding)});
}

std::optional<std::string> ServerState::encoding_for(std::string_view path) const
{
    std::lock_guard lock(mutex_);
    for (auto it = encodings_.rbegin(); it != encodings_.rend(); ++it)
        if (glob_match(it->pattern, path))
            return it->encoding;
    return std::nullopt;
}

bool ServerState::immutable(std::string_view path) const
{
    // No lock is needed: the pattern list is const after construction.
    return std::ranges::any_of(immutable_, [&](const std::string& pattern) { return glob_match(pattern, path); });
}

bool ServerState::attachment(std::string_view path) const
{
    return std::ranges::any_of(attachments_, [&](const std::string& pattern) { return glob_match(pattern, path); });
}

std::vector<EncodingRule> ServerState::encodings() const
{
    std::lock_guard lock(mutex_);
    return encodings_;
}

void ServerState::record(RecordedRequest request)
{
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> ServerState::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ServerState::count(std::string_view path) const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
        [&](const RecordedRequest& request) { return path_of(request.target) == path; }));
}

void ServerState::clear_requests()
{
    std::lock_guard lock(mutex_);
    // The body byte counter is separate and keeps its value.
    requests_.clear();
}

} // namespace kelvane::devserver
