#include "client/client.h"

#include "logger/logger.h"
#include "runtime/files.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "store/store.h"

namespace kelvane {

namespace {

std::optional<FileEntry> read_entry(const json::Value& value)
{
    // An entry is exactly a pair, such as ["<blob>", 22]; a third element refuses it just as a
    // missing one does.
    if (!value.is_array() || value.size() != 2)
        return std::nullopt;
    auto blob = json::read_string(value[0]);
    auto size = json::read_size(value[1]);
    if (!blob || !size)
        return std::nullopt;
    return FileEntry{std::move(*blob), *size};
}

// Resets the progress counters when a check's download phase ends, on every path.
class ProgressScope {
public:
    ProgressScope(std::atomic<bool>& downloading)
        : downloading_(downloading)
    {
        downloading_ = true;
    }
    ~ProgressScope() { downloading_ = false; }
    // A copy's destructor would clear the flag while the first scope is still downloading.
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    std::atomic<bool>& downloading_;
};

std::string request_path(std::string_view name)
{
    return "/" + encode_path(name);
}

} // namespace

std::optional<std::map<std::string, FileEntry>> read_file_map(const json::Value& value)
{
    if (!value.is_object())
        return std::nullopt;
    std::map<std::string, FileEntry> files;
    for (const auto& [path, entry_value] : value.items()) {
        auto entry = read_entry(entry_value);
        // One unreadable entry refuses the whole map, so a build is not taken up with files left
        // out.
        if (!entry)
            return std::nullopt;
        files[path] = std::move(*entry);
    }
    return files;
}

std::optional<Files> read_files(const json::Document& document, const json::Value& value)
{
    // The results stand in the order of the names asked for, and both are checked for null before
    // they are dereferenced.
    auto members = json::record_members(document, value, {"build", "files"}, 2);
    if (!members || (*members)[0] == nullptr || (*members)[1] == nullptr)
        return std::nullopt;
    auto build = json::read_string(*(*members)[0]);
    auto files = read_file_map(*(*members)[1]);
    if (!build || !files)
        return std::nullopt;
    return Files{std::move(*build), std::move(*files)};
}

std::optional<Files> parse_files(std::string_view text)
{
    auto document = json::parse(text);
    if (!document)
        return std::nullopt;
    return read_files(*document, document->root());
}

std::string write_files(const Files& files)
{
    json::Value entries = json::Value::object();
    // Has to stay in the shape read_entry accepts, blob first and size second:
    // {"build":"b1","files":{"app.js":["<blob>",22]}}.
    for (const auto& [path, entry] : files.files)
        entries[path] = json::Value::array({entry.blob, entry.size});
    json::Value root = json::Value::object();
    root["build"] = files.build;
    root["files"] = std::move(entries);
    return json::write(root);
}

namespace {

std::shared_ptr<const Files> read_listing_file(const std::filesystem::path& path)
{
    // A file that cannot be read gives null without a log line, while a damaged one is logged;
    // either way the program starts with no build.
    auto bytes = read_whole_file(path);
    if (!bytes)
        return nullptr;
    auto files = parse_files(*bytes);
    if (!files) {
        log_warn(targets::client, "client: {} is damaged; the build is downloaded again", path.string());
        return nullptr;
    }
    return std::make_shared<const Files>(std::move(*files));
}

} // namespace

// The file is read during construction, through path_ because the parameter has been moved from by
// then. This needs path_ declared before current_ in the class.
ClientState::ClientState(std::filesystem::path path)
    : path_(std::move(path))
    , current_(read_listing_file(path_))
{
}

Task<std::shared_ptr<const Files>> ClientState::current_build()
{
    co_return co_await current_.get();
}

Task<void> ClientState::adopt_build(Files files)
{
    co_await current_.update([&files](std::shared_ptr<const Files>& current) -> Task<void> {
        // A build already in place wins and `files` is dropped. Nothing is written to disk here.
        if (!current)
            current = std::make_shared<const Files>(std::move(files));
        co_return;
    });
}

BuildProgress ClientState::progress() const
{
    // Each counter is loaded on its own, so the set can mix two moments: a file may be counted as
    // done before its bytes are added.
    return {downloading_.load(), files_done_.load(), files_total_.load(), bytes_done_.load()};
}

Task<std::shared_ptr<const Files>> check_build(std::shared_ptr<Shell> shell)
{
    auto& state = shell->client;
    // Held for the whole check, downloads included, so that checks run one after another.
    auto check_guard = co_await state.check_lock_.lock();

    auto listing = co_await shell->net->get_fresh("/files.json", shell->timing.files_timeout);
    if (!listing) {
        log_warn(targets::client, "client: cannot check for a new build ({}); using the one on disk",
            listing.error().to_string());
        co_return co_await state.current_build();
    }
    auto next = parse_files(*listing);
    if (!next)
        co_return co_await state.current_build();

    auto current = co_await state.current_build();
    // The same build name is not enough: if one blob has gone from the store, the check goes on
    // and downloads it again.
    auto all_present
        = std::ranges::all_of(next->files, [&](const auto& item) { return shell->store.has(item.second.blob); });
    if (current && current->build == next->build && all_present)
        co_return current;

    // Cleared by a failed download or a wrong digest, which gives the build up. Blobs stored
    // before that remain, and the next check skips them.
    bool ok = true;
    // A blob that cannot be kept (a full disk) does not hold the build back: client_file fetches
    // and verifies it again on each request, and client.json is not written until all are kept.
    bool all_stored = true;
    {
        ProgressScope scope(state.downloading_);
        state.files_total_ = next->files.size();
        state.files_done_ = 0;
        state.bytes_done_ = 0;
        for (const auto& [path, entry] : next->files) {
            // Also true for a second path with the same content as one just stored. Such files
            // count as done but add no bytes: with one of three files present and downloads of 100
            // and 50 bytes, the counters end at 3 and 150.
            if (shell->store.has(entry.blob)) {
                ++state.files_done_;
                continue;
            }
            auto bytes = co_await shell->net->get_counted(request_path(path));
            if (!bytes) {
                log_warn(targets::client, "client: {}: {}", path, bytes.error().to_string());
                ok = false;
                break;
            }
            if (digest(*bytes) != entry.blob) {
                log_warn(targets::client, "client: {} does not match files.json; keeping the previous build", path);
                ok = false;
                break;
            }
            // One directory sync for the whole wave, before client.json names these blobs.
            auto stored = co_await shell->store.put(*bytes, Store::SyncDirectory::Later);
            if (!stored)
                all_stored = false;
            ++state.files_done_;
            state.bytes_done_ += bytes->size();
        }
    }
    // Runs even when the build was given up, since blobs put before the break still await their
    // directory sync.
    auto synced = co_await shell->store.sync_written();
    if (!ok)
        co_return co_await state.current_build();

    log_info(targets::client, "client: now on build {}", next->build);
    // client.json may only name blobs that are on the disk: when some could not be kept (the store
    // has logged why) or synced, the switch stays in memory and the next start reads the older
    // file; the next check stores the missing blobs.
    std::error_code written = synced;
    // A sync error is carried in `written`, so it both skips the file and reaches the warning
    // below.
    if (all_stored && !written) {
        auto text = write_files(*next);
        written = co_await run_blocking(
            shell->runtime.blocking_executor(), [&state, &text] { return write_file_durably(state.path_, text); });
    }
    if (written && shell->metadata_write_failures.first(written))
        log_warn(targets::client, "client: cannot write {} ({}); the new build is used until the program ends",
            state.path_.string(), written.message());
    // `next` is emptied here, so the log line and write_files have to come before.
    auto installed = std::make_shared<const Files>(std::move(*next));
    co_await state.current_.update([&installed](std::shared_ptr<const Files>& value) -> Task<void> {
        value = installed;
        co_return;
    });
    co_return installed;
}

Task<std::optional<Bytes>> client_file(
    std::shared_ptr<Shell> shell, std::shared_ptr<const Files> build, std::string name)
{
    auto found = build->files.find(name);
    if (found == build->files.end())
        co_return std::nullopt;
    // The reference stays valid across the awaits because `build` keeps its listing alive, even if
    // a check installs another meanwhile.
    const auto& blob = found->second.blob;
    if (auto stored = co_await shell->store.get(blob))
        co_return stored;
    auto bytes = co_await shell->net->get_counted(request_path(name));
    // The server may already offer a newer build under the same path; its bytes fail the digest
    // and are refused, so files of two builds are not mixed.
    if (!bytes || digest(*bytes) != blob)
        co_return std::nullopt;
    auto stored = co_await shell->store.put(*bytes);
    (void)stored; // the bytes are served even when they cannot be kept
    co_return std::move(*bytes);
}

} // namespace kelvane
