/*
 * Verifies a published root over HTTP in three steps, each naming the files of the next: the
 * listings, then the client files and manifest shards, then the assets that the shards list.
 * Checker carries the report and the running totals through all of them. A listing that cannot be
 * read or is invalid ends the check with an error, while a faulty file goes into the report and
 * the check continues.
 */
#include "publish/check.h"

#include "client/client.h"
#include "manifest/manifest.h"
#include "manifest/slot.h"
#include "net/net.h"
#include "publish/fetch.h"
#include "publish/publish.h"
#include "store/store.h"
#include "json/json.h"

#include <fmt/core.h>

#include <optional>
#include <set>

namespace kelvane::publish {

namespace {

// The program reads each listing whole; none of a real game comes near this.
constexpr std::size_t kLargestListing = std::size_t{64} << 20;

struct Expected {
    std::string path; // request path, encoded
    std::string blob;
    std::optional<std::uint64_t> size; // a shard's size is listed nowhere: it is checked by its name
    bool keep = false; // the body is wanted afterwards
};

// Keeps a reference to the options, which must outlive it. Fetch callbacks run on the calling
// thread, so the report needs no lock.
class Checker {
public:
    Checker(const CheckOptions& options, std::string root)
        : options_(options)
        , root_(std::move(root))
    {
        settings_.jobs = options.jobs;
    }

    std::expected<std::string, std::string> listing(const std::string& path)
    {
        std::expected<std::string, std::string> body = std::unexpected(fmt::format("{}: no answer", path));
        std::vector<FetchRequest> requests{{root_ + path, kLargestListing}};
        auto ran = fetch_all(requests, settings_, [&](std::size_t, Fetched result) {
            if (result.error)
                body = std::unexpected(fmt::format("{}: {}", path, *result.error));
            else
                body = std::move(result.body);
        });
        if (!ran)
            return std::unexpected(ran.error());
        return body;
    }

    // Downloads every file of `files` and compares it; `on_body` gets the body of each sound one
    // that is kept.
    std::expected<void, std::string> verify(
        const std::vector<Expected>& files, const std::function<void(const Expected&, std::string body)>& on_body = {})
    {
        std::vector<FetchRequest> requests;
        requests.reserve(files.size());
        // A limit of 0 drops the body, but its digest and size are still computed, so large files
        // are compared without being held in memory.
        for (const Expected& file : files)
            requests.push_back({root_ + file.path, file.keep ? kLargestListing : 0});
        // Added up over the calls: 300 files in the first and 5000 in the second give totals of
        // 300, then 5300.
        total_ += files.size();
        return fetch_all(requests, settings_, [&](std::size_t index, Fetched result) {
            const Expected& file = files[index];
            ++report_.checked;
            if (result.error)
                bad(file.path, *result.error);
            else if (result.blob != file.blob)
                bad(file.path, fmt::format("digest {}, listed {}", result.blob, file.blob));
            else if (file.size && result.size != *file.size)
                bad(file.path, fmt::format("{} bytes, listed {}", result.size, *file.size));
            else if (on_body && file.keep)
                on_body(file, std::move(result.body));
            // Comes last, so that the bad count includes what on_body has just found in this file.
            if (options_.on_progress)
                options_.on_progress(report_.checked, total_, report_.bad.size());
        });
    }

    void bad(std::string path, std::string problem)
    {
        report_.bad.push_back({std::move(path), std::move(problem)});
        if (options_.on_bad)
            options_.on_bad(report_.bad.back());
    }

    CheckReport& report() { return report_; }

private:
    const CheckOptions& options_;
    std::string root_;
    FetchSettings settings_;
    CheckReport report_;
    std::size_t total_ = 0;
};

// Gives nothing for text that is not JSON, a root that is not an object, or an "assets" that is
// missing or not a string.
std::optional<std::string> stamp_of(std::string_view version_document)
{
    auto document = json::parse(version_document);
    if (!document || !document->root().is_object())
        return std::nullopt;
    auto assets = document->root().find("assets");
    if (assets == document->root().end() || !assets->is_string())
        return std::nullopt;
    return assets->get<std::string>();
}

} // namespace

std::expected<CheckReport, std::string> check_root(const CheckOptions& options)
{
    std::string root = options.root_url;
    while (root.ends_with('/'))
        root.pop_back();
    if (!root.starts_with("http://") && !root.starts_with("https://"))
        return std::unexpected(fmt::format("{}: not an http or https URL", options.root_url));
    Checker checker(options, root);

    auto version_text = checker.listing("/version.json");
    if (!version_text)
        return std::unexpected(version_text.error());
    auto stamp = stamp_of(*version_text);
    if (!stamp || !is_stamp(*stamp))
        return std::unexpected("/version.json names no valid stamp in \"assets\"");
    auto files_text = checker.listing("/files.json");
    if (!files_text)
        return std::unexpected(files_text.error());
    auto files = parse_files(*files_text);
    if (!files)
        return std::unexpected("/files.json is not a valid listing");
    std::string stamped = fmt::format("/assets/v1/s.{}/", *stamp);
    auto index_text = checker.listing(stamped + "manifest/index.json");
    if (!index_text)
        return std::unexpected(index_text.error());
    auto index = parse_index(*index_text);
    // The stamp comparison catches an index that belongs to another stamp. The count matters later
    // too, as shards is indexed by slot without a bounds check.
    if (!index || index->format != 1 || index->shards.size() != 256 || index->stamp != *stamp)
        return std::unexpected(fmt::format(
            "{}manifest/index.json is not a valid index of stamp {} (format 1, 256 shards)", stamped, *stamp));
    checker.report().build = files->build;
    checker.report().stamp = *stamp;

    std::vector<Expected> first;
    for (const auto& [path, entry] : files->files)
        first.push_back({"/" + encode_path(path), entry.blob, entry.size});
    std::set<std::string> shard_names;
    for (std::size_t slot = 0; slot < index->shards.size(); ++slot) {
        const std::string& name = index->shards[slot];
        // An empty slot has no shard, and slots may share one: if slots 3 and 7 hold the same
        // name, it is fetched once. The insert comes before the name test, so a bad name is also
        // reported once.
        if (name.empty() || !shard_names.insert(name).second)
            continue;
        std::string path = fmt::format("{}manifest/{}.json", stamped, name);
        if (!is_blob_name(name))
            checker.bad(path, fmt::format("slot {} names no blob", slot));
        else
            first.push_back({std::move(path), name, std::nullopt, true});
    }
    std::vector<Expected> assets;
    // Only shards whose digest matched arrive here; the assets of a bad shard stay unknown and
    // unchecked. Assets are gathered now and fetched afterwards, because fetch_all allows one call
    // at a time per thread and this callback runs inside one.
    auto ran = checker.verify(first, [&](const Expected& file, std::string body) {
        auto shard = parse_shard(body);
        if (!shard) {
            checker.bad(file.path, "not a valid shard");
            return;
        }
        const std::string& name = file.blob;
        for (const auto& [path, entry] : shard->files) {
            std::string url_path = stamped + encode_path(path);
            // An intact shard can still list a path that belongs to another slot. Such an asset is
            // reported without being downloaded, so the bad count grows while the checked count
            // does not.
            if (index->shards[shard_slot(path)] != name)
                checker.bad(url_path, fmt::format("listed in shard {}, which is not its slot's", name));
            else
                assets.push_back({std::move(url_path), entry.blob, entry.size});
        }
    });
    if (!ran)
        return std::unexpected(ran.error());
    if (auto checked = checker.verify(assets); !checked)
        return std::unexpected(checked.error());
    // report() returns a reference, so without the move the whole bad list would be copied.
    return std::move(checker.report());
}

} // namespace kelvane::publish
