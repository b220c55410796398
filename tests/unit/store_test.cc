#include "store/store.h"

#include "runtime/files.h"
#include "runtime/runtime.h"
#include "store/cached_read.h"
#include "store/digest_stream.h"
#include "support/ci.h"
#include "support/log_capture.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kAbcName = "ba7816bf8f01cfea414140de5dae2223";

Bytes patterned(std::size_t size)
{
    Bytes content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    return content;
}

// Whether this file system answers RWF_NOWAIT reads at all (tmpfs before Linux 6.6 does not).
bool supports_nowait_reads(int fd)
{
    char byte = 0;
    iovec part{&byte, 1};
    return ::preadv2(fd, &part, 1, 0, RWF_NOWAIT) >= 0 || errno != EOPNOTSUPP;
}

// Drops the file's pages from the page cache; false when the file system keeps them anyway
// (tmpfs holds files only there). Residency is asked of mincore, not of a read, which would
// bring pages back or start a readahead.
bool evict(const fs::path& file)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info { };
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size == 0 || ::fdatasync(fd.get()) != 0
        || ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0)
        return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED)
        return false;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    const bool asked = ::mincore(mapped, size, resident.data()) == 0;
    ::munmap(mapped, size);
    return asked && std::ranges::none_of(resident, [](unsigned char flags) { return (flags & 1) != 0; });
}

TEST(CachedReadTest, ReadsOnlyWhatThePageCacheHolds)
{
    TempDir dir;
    const auto file = dir / "data";
    const auto content = patterned(300 * 1024);
    write_file(file, content);
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    if (!supports_nowait_reads(fd.get()))
        KELVANE_SKIP_OR_FAIL_UNDER_CI("the file system of " << dir.path() << " does not support RWF_NOWAIT");
    read_file(file); // into the page cache

    EXPECT_EQ(read_if_cached(fd.get(), content.size()), content);
    EXPECT_EQ(read_if_cached(fd.get(), 1000), content.substr(0, 1000));
    EXPECT_EQ(read_if_cached(fd.get(), 0), "");
    EXPECT_EQ(read_if_cached(fd.get(), content.size() + 1), std::nullopt) << "the file ends before the size";
    EXPECT_EQ(read_if_cached(-1, 10), std::nullopt);

    if (!evict(file))
        KELVANE_SKIP_OR_FAIL_UNDER_CI("the file system of " << dir.path() << " keeps the file in the page cache");
    EXPECT_EQ(read_if_cached(fd.get(), content.size()), std::nullopt);
}

class StoreTest : public ::testing::Test {
protected:
    StoreTest()
    {
        fs::create_directories(dir_ / "store" / "blobs");
        fs::create_directories(dir_ / "store" / "tmp");
    }

    fs::path root() const { return dir_ / "store"; }

    std::optional<Bytes> get(std::string name) { return runtime_.block_on(store_.get(std::move(name))); }
    std::expected<std::string, std::error_code> put(const Bytes& bytes) { return runtime_.block_on(store_.put(bytes)); }
    bool import_file(std::string name, fs::path source)
    {
        return runtime_.block_on(store_.import_file(std::move(name), std::move(source)));
    }

    static timespec modification_time(const fs::path& file)
    {
        struct stat info { };
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        return info.st_mtim;
    }

    static void set_modification_time(const fs::path& file, timespec time)
    {
        timespec times[2] = {{0, UTIME_OMIT}, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    static std::size_t entries_in(const fs::path& directory)
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
    }

    TempDir dir_;
    Runtime runtime_{2};
    Store store_{root(), runtime_.blocking_executor()};
};

// Each bad name has a file at the path it would map to; a store that used the name would find it
// (`has`) or hash, log and delete it (`get`).
TEST(DigestStreamTest, PiecesOfAnySizeNameTheWholeAndRestartForgets)
{
    const std::string content = testing::random_bytes(300 * 1024 + 5, 9);
    for (std::size_t piece : {std::size_t{1} << 10, std::size_t{16} << 10, std::size_t{100} << 10, content.size()}) {
        SCOPED_TRACE(piece);
        DigestStream stream;
        ASSERT_TRUE(stream.valid());
        stream.update("dropped");
        stream.restart();
        for (std::size_t done = 0; done < content.size(); done += piece)
            stream.update(std::string_view(content).substr(done, piece));
        stream.update({});
        EXPECT_EQ(stream.name(), digest(content));
        stream.restart();
        EXPECT_EQ(stream.name(), digest(""));
    }
}

TEST(FileDigestTest, NamesRegularFilesAndFollowsLinksOnlyWhenAsked)
{
    TempDir dir;
    const std::string content = testing::random_bytes(3 * 1024 * 1024 + 7, 4);
    write_file(dir / "file", content);
    std::filesystem::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        Links links;
        bool named;
    };
    for (const auto& [name, links, named] : {Case{"file", Links::Refuse, true}, Case{"link", Links::Follow, true},
             Case{"link", Links::Refuse, false}, Case{"fifo", Links::Follow, false},
             Case{"missing", Links::Follow, false}, Case{".", Links::Follow, false}}) {
        SCOPED_TRACE(std::string(name) + (links == Links::Follow ? " followed" : " refused"));
        // A FIFO without a writer must not block the read.
        auto found = file_digest(dir / name, links);
        ASSERT_EQ(found.has_value(), named);
        if (named) {
            EXPECT_EQ(found->blob, digest(content));
            EXPECT_EQ(found->size, content.size());
        }
    }
}

TEST_F(StoreTest, InvalidNamesTouchNothing)
{
    const std::vector<std::string> names{
        "BA7816BF8F01CFEA414140DE5DAE2223", // upper-case form of a valid name
        std::string(kAbcName.substr(0, 31)),
        std::string(kAbcName) + "0",
        "ga7816bf8f01cfea414140de5dae2223",
    };
    LogCapture log;
    for (const auto& name : names) {
        auto decoy = root() / "blobs" / name.substr(0, 2) / name;
        write_file(decoy, "abc");
        EXPECT_FALSE(store_.has(name)) << name;
        EXPECT_EQ(get(name), std::nullopt) << name;
        EXPECT_TRUE(fs::exists(decoy)) << name;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreTest, MissingBlobIsAbsentWithoutLog)
{
    LogCapture log;
    EXPECT_FALSE(store_.has(kAbcName));
    EXPECT_EQ(get(std::string(kAbcName)), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreTest, PutStoresUnderDigestAndTrustsAnExistingBlob)
{
    auto stored = put("abc");
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(*stored, kAbcName);
    auto blob = root() / "blobs" / "ba" / kAbcName;
    EXPECT_EQ(store_.blob_path(kAbcName), blob);
    EXPECT_EQ(read_file(blob), "abc");
    EXPECT_TRUE(store_.has(kAbcName));
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);

    write_file(blob, "altered");
    auto again = put("abc");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, kAbcName);
    EXPECT_EQ(read_file(blob), "altered");
}

TEST_F(StoreTest, GetServesASoundBlob)
{
    Bytes content(300 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    auto name = put(content);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(get(*name), content);
    EXPECT_EQ(get(*name), content); // from the verified shortcut
}

TEST_F(StoreTest, DamagedBlobIsLoggedDeletedAndAbsent)
{
    auto name = put("game data").value();
    auto blob = store_.blob_path(name);
    ASSERT_EQ(get(name), "game data");

    write_file(blob, "game data, changed");
    LogCapture log;
    EXPECT_EQ(get(name), std::nullopt);
    EXPECT_EQ(
        log.lines(), std::vector<std::string>{"WARN store: " + name + " is damaged or was modified; dropping it"});
    EXPECT_FALSE(fs::exists(blob));
    EXPECT_FALSE(store_.has(name));
    EXPECT_EQ(get(name), std::nullopt);
}

TEST_F(StoreTest, NeverVerifiedDamagedBlobIsDropped)
{
    auto name = digest("original");
    write_file(store_.blob_path(name), "imposter");
    LogCapture log;
    EXPECT_EQ(get(name), std::nullopt);
    EXPECT_EQ(log.lines_starting("WARN store: " + name).size(), 1u);
    EXPECT_FALSE(store_.has(name));
}

// The verified table keys on size and modification time: a changed time forces a new hash, while
// a same-size change with the time put back is not noticed within the run.
TEST_F(StoreTest, ModificationTimeDecidesWhetherToHashAgain)
{
    auto name = put("12345678").value();
    auto blob = store_.blob_path(name);
    ASSERT_EQ(get(name), "12345678");
    auto verified_time = modification_time(blob);

    set_modification_time(blob, {verified_time.tv_sec + 10, 5});
    EXPECT_EQ(get(name), "12345678");

    auto rehashed_time = modification_time(blob);
    write_file(blob, "87654321");
    set_modification_time(blob, rehashed_time);
    EXPECT_EQ(get(name), "87654321");

    LogCapture log;
    set_modification_time(blob, {rehashed_time.tv_sec + 10, rehashed_time.tv_nsec});
    EXPECT_EQ(get(name), std::nullopt);
    EXPECT_EQ(log.lines_starting("WARN store: " + name).size(), 1u);
    EXPECT_FALSE(fs::exists(blob));
}

// Runs jobs on a thread pool and counts them, so that a test sees when work was handed to it.
class CountingExecutor {
public:
    using Inner = decltype(boost::asio::require(
        std::declval<boost::asio::thread_pool::executor_type>(), boost::asio::execution::blocking.never));

    CountingExecutor(Inner inner, std::atomic<int>& jobs)
        : inner_(std::move(inner))
        , jobs_(&jobs)
    {
    }

    [[nodiscard]] boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept
    {
        return inner_.context();
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept
    {
        return boost::asio::execution::blocking.never;
    }
    [[nodiscard]] CountingExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

    template <class F> void execute(F job) const
    {
        jobs_->fetch_add(1);
        inner_.execute(std::move(job));
    }

    bool operator==(const CountingExecutor& other) const noexcept
    {
        return inner_ == other.inner_ && jobs_ == other.jobs_;
    }
    bool operator!=(const CountingExecutor& other) const noexcept { return !(*this == other); }

private:
    Inner inner_;
    std::atomic<int>* jobs_;
};

// A one-thread blocking pool whose thread a test can hold, to see whether a read waits for it.
class HeldPool {
public:
    ~HeldPool()
    {
        release();
        pool_.join();
    }

    Executor executor()
    {
        return CountingExecutor(
            boost::asio::require(pool_.get_executor(), boost::asio::execution::blocking.never), jobs_);
    }
    // Jobs given to it through executor().
    [[nodiscard]] int jobs() const { return jobs_.load(); }

    void hold()
    {
        release();
        gate_.emplace();
        boost::asio::post(pool_, [opened = gate_->get_future()] { opened.wait(); });
    }

    void release()
    {
        if (gate_)
            gate_->set_value();
        gate_.reset();
    }

private:
    boost::asio::thread_pool pool_{1};
    std::optional<std::promise<void>> gate_;
    std::atomic<int> jobs_{0};
};

// A verified blob in the page cache is read on the task's own thread; one whose bytes must come
// from the disk waits for the blocking pool; both give the blob's bytes.
TEST_F(StoreTest, WarmVerifiedBlobIsReadWithoutThePoolAndAColdOneThroughIt)
{
    HeldPool pool;
    Store store(root(), pool.executor());
    const auto content = patterned(200 * 1024);
    auto name = runtime_.block_on(store.put(content)).value();
    ASSERT_EQ(runtime_.block_on(store.get(name)), content); // verifies it
    {
        FileDescriptor fd(::open(store.blob_path(name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!supports_nowait_reads(fd.get()))
            KELVANE_SKIP_OR_FAIL_UNDER_CI("the file system of " << root() << " does not support RWF_NOWAIT");
    }

    pool.hold();
    auto warm = boost::asio::co_spawn(runtime_.executor(), store.get(name), boost::asio::use_future);
    ASSERT_EQ(warm.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the warm read waited for the pool";
    EXPECT_EQ(warm.get(), content);
    pool.release();

    if (!evict(store.blob_path(name)))
        KELVANE_SKIP_OR_FAIL_UNDER_CI("the file system of " << root() << " keeps the blob in the page cache");
    pool.hold();
    const int given = pool.jobs();
    auto cold = boost::asio::co_spawn(runtime_.executor(), store.get(name), boost::asio::use_future);
    // It hands its read to the held pool and is still waiting once it has.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         pool.jobs() == given && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(pool.jobs(), given) << "the cold read gave the pool nothing to do";
    EXPECT_EQ(cold.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the cold read did not wait for the pool";
    pool.release();
    EXPECT_EQ(cold.get(), content);
}

// Removed after the store verified it (a cleanup in another process): absent, as a blob never
// stored is, and not taken for a damaged one.
TEST_F(StoreTest, VerifiedBlobThatVanishedIsAbsentWithoutLog)
{
    const auto content = patterned(50 * 1024);
    auto name = put(content).value();
    ASSERT_EQ(get(name), content);
    ASSERT_TRUE(fs::remove(store_.blob_path(name)));
    LogCapture log;
    EXPECT_EQ(get(name), std::nullopt);
    EXPECT_TRUE(log.lines().empty());

    // Back under the same name with another stamp: read and hashed again.
    ASSERT_TRUE(put(content).has_value());
    EXPECT_EQ(get(name), content);
}

TEST_F(StoreTest, ImportFile)
{
    auto abc_source = dir_ / "seed" / "abc";
    write_file(abc_source, "abc");
    auto other_source = dir_ / "seed" / "other";
    write_file(other_source, "not abc");

    EXPECT_FALSE(import_file(std::string(kAbcName), dir_ / "seed" / "missing"));
    EXPECT_FALSE(import_file(std::string(kAbcName), other_source));
    EXPECT_FALSE(fs::exists(store_.blob_path(kAbcName)));

    EXPECT_TRUE(import_file(std::string(kAbcName), abc_source));
    EXPECT_EQ(read_file(store_.blob_path(kAbcName)), "abc");

    // Already stored: the source is not even read.
    EXPECT_TRUE(import_file(std::string(kAbcName), dir_ / "seed" / "missing"));
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);

    // A store that cannot be written to (its tmp is a file; root ignores permission bits).
    TempDir unwritable;
    fs::create_directories(unwritable / "blobs");
    write_file(unwritable / "tmp", "");
    Store blocked(unwritable.path(), runtime_.blocking_executor());
    EXPECT_FALSE(runtime_.block_on(blocked.import_file(std::string(kAbcName), abc_source)));
    EXPECT_FALSE(blocked.has(kAbcName));
    EXPECT_FALSE(fs::exists(blocked.blob_path(kAbcName)));
}

// The start-up's batch import: every source that matches its name ends up stored whole, across
// group boundaries (kImportGroup + 6 files, one of them 3 MiB, read in pieces); the rest are
// reported absent and leave nothing behind, neither a blob nor a temporary file.
TEST_F(StoreTest, ImportFilesStoresWhatMatchesAcrossGroups)
{
    const auto seed = dir_ / "seed";
    std::vector<std::pair<std::string, fs::path>> sources;
    std::vector<bool> expected;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < Store::kImportGroup + 6; ++i) {
        auto bytes = i == 3 ? testing::random_bytes(3 << 20, 11) : "file " + std::to_string(i);
        auto source = seed / ("f" + std::to_string(i));
        write_file(source, bytes);
        sources.emplace_back(digest(bytes), source);
        expected.push_back(true);
        contents.push_back(bytes);
    }
    auto bad = [&](std::string name, fs::path source) {
        sources.emplace_back(std::move(name), std::move(source));
        expected.push_back(false);
        contents.emplace_back();
    };
    write_file(seed / "other", "not abc");
    bad(std::string(kAbcName), seed / "other"); // content that does not match its name
    bad(digest(std::string("missing")), seed / "missing");
    bad("not-a-blob-name", seed / "f0");
    fs::create_directories(seed / "a-directory");
    bad(digest(std::string("dir")), seed / "a-directory");
    ASSERT_EQ(::mkfifo((seed / "fifo").c_str(), 0600), 0);
    bad(digest(std::string("fifo")), seed / "fifo"); // must not block the thread
    write_file(seed / "empty", "");
    sources.emplace_back(digest(std::string()), seed / "empty");
    expected.push_back(true);
    contents.emplace_back();

    auto present = runtime_.block_on(store_.import_files(sources));
    ASSERT_EQ(present, expected);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].second.string());
        if (expected[i]) {
            EXPECT_EQ(read_file(store_.blob_path(sources[i].first)), contents[i]);
        } else if (is_blob_name(sources[i].first)) {
            EXPECT_FALSE(fs::exists(store_.blob_path(sources[i].first)));
        }
    }
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);

    // Already stored: reported present without reading the source again.
    fs::remove(seed / "f1");
    EXPECT_EQ(runtime_.block_on(store_.import_files({sources[1]})), std::vector<bool>{true});
}

// What lies at a blob's path is not a readable regular file: the blob is absent, and the store
// neither logs a damaged blob nor removes what is there.
TEST_F(StoreTest, BlobPathThatIsNoRegularFileIsAbsent)
{
    struct Case {
        const char* what;
        void (*place)(const fs::path& blob);
    };
    const Case cases[] = {
        {"a directory", [](const fs::path& blob) { fs::create_directories(blob / "inside"); }},
        {"a dangling symbolic link",
            [](const fs::path& blob) {
                fs::create_directories(blob.parent_path());
                fs::create_symlink(blob.parent_path() / "nowhere", blob);
            }},
        // Reading one would wait for a writer that never comes.
        {"a FIFO",
            [](const fs::path& blob) {
                fs::create_directories(blob.parent_path());
                ASSERT_EQ(::mkfifo(blob.c_str(), 0600), 0);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "blobs");
        fs::create_directories(dir / "tmp");
        Store store(dir.path(), runtime_.blocking_executor());
        c.place(store.blob_path(kAbcName));
        LogCapture log;
        EXPECT_FALSE(store.has(kAbcName));
        EXPECT_EQ(runtime_.block_on(store.get(std::string(kAbcName))), std::nullopt);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(fs::symlink_status(store.blob_path(kAbcName)).type() != fs::file_type::not_found);
    }
}

TEST_F(StoreTest, FailedWriteReturnsErrorAndLeavesNoBlob)
{
    struct Case {
        const char* what;
        void (*break_store)(const fs::path& root);
    };
    // The tests run as root, which ignores permission bits, so paths are blocked by files instead.
    const Case cases[] = {
        {"tmp is a file",
            [](const fs::path& store_root) {
                fs::remove_all(store_root / "tmp");
                write_file(store_root / "tmp", "");
            }},
        {"shard directory is a file", [](const fs::path& store_root) { write_file(store_root / "blobs" / "ba", ""); }},
        {"blob path is a directory",
            [](const fs::path& store_root) { write_file(store_root / "blobs" / "ba" / kAbcName / "inside", ""); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "blobs");
        fs::create_directories(dir / "tmp");
        c.break_store(dir.path());
        Store store(dir.path(), runtime_.blocking_executor());
        for (bool grouped : {false, true}) {
            SCOPED_TRACE(grouped ? "put_grouped" : "put");
            auto stored = grouped ? runtime_.block_on(store.put_grouped("abc", std::string(kAbcName)))
                                  : runtime_.block_on(store.put("abc"));
            ASSERT_FALSE(stored.has_value()) << c.what;
            EXPECT_TRUE(stored.error()) << c.what;
            EXPECT_FALSE(fs::is_regular_file(store.blob_path(kAbcName))) << c.what;
            if (fs::is_directory(dir / "tmp")) {
                EXPECT_EQ(entries_in(dir / "tmp"), 0u) << c.what;
            }
        }
    }
}

// Many background downloads finishing at once share their syncs: a blob that waits for another
// task's group must still land under its own name, or fail alone, and leave no temporary file.
TEST_F(StoreTest, GroupedPutsAndStreamedBlobsFinishingTogetherAllLand)
{
    constexpr int kSmall = 40;
    constexpr int kStreamed = 6;
    using Stored = std::expected<std::string, std::error_code>;
    std::vector<Bytes> small;
    for (int i = 0; i < kSmall; ++i)
        small.push_back(testing::random_bytes(1000 + i * 97, static_cast<unsigned>(i % 30))); // some twice
    std::vector<Bytes> streamed;
    std::vector<BlobWriter> writers;
    for (int i = 0; i < kStreamed; ++i) {
        streamed.push_back(testing::random_bytes(300 * 1024 + i, static_cast<unsigned>(100 + i)));
        writers.push_back(store_.writer());
        ASSERT_FALSE(writers.back().write(streamed.back()));
    }
    const Bytes wrong = "not what the manifest named";

    std::vector<std::future<Stored>> results;
    for (int i = 0; i < kSmall; ++i)
        results.push_back(boost::asio::co_spawn(
            runtime_.executor(), store_.put_grouped(small[i], digest(small[i])), boost::asio::use_future));
    for (int i = 0; i < kStreamed; ++i)
        results.push_back(boost::asio::co_spawn(
            runtime_.executor(), store_.finish(writers[i], digest(streamed[i])), boost::asio::use_future));
    auto mismatch = boost::asio::co_spawn(
        runtime_.executor(), store_.put_grouped(wrong, digest("something else")), boost::asio::use_future);

    for (int i = 0; i < kSmall + kStreamed; ++i) {
        const auto& content = i < kSmall ? small[i] : streamed[i - kSmall];
        auto stored = results[i].get();
        ASSERT_TRUE(stored.has_value()) << i << ": " << stored.error().message();
        EXPECT_EQ(*stored, digest(content)) << i;
        EXPECT_EQ(read_file(store_.blob_path(*stored)), content) << i;
    }
    auto refused = mismatch.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::errc::illegal_byte_sequence);
    EXPECT_FALSE(store_.has(digest(wrong)));
    EXPECT_FALSE(runtime_.block_on(store_.sync_written()));
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);

    // An existing blob is trusted and kept, as put keeps it.
    write_file(store_.blob_path(digest("abc")), "kept");
    EXPECT_EQ(runtime_.block_on(store_.put_grouped("abc", digest("abc"))), digest("abc"));
    EXPECT_EQ(read_file(store_.blob_path(digest("abc"))), "kept");
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);
}

// Writers of the same content overlap in the blocking pool; with a shared temporary file one
// writer's rename would take the other's file away or publish it half written.
TEST_F(StoreTest, ConcurrentPutsOfTheSameContentAllSucceed)
{
    constexpr int kRounds = 100;
    constexpr int kWriters = 8;
    for (int round = 0; round < kRounds; ++round) {
        // Small, so that hashing on the calling task hardly staggers the writers.
        Bytes content(16 * 1024, static_cast<char>(round));
        std::vector<std::future<std::expected<std::string, std::error_code>>> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.push_back(boost::asio::co_spawn(runtime_.executor(), store_.put(content), boost::asio::use_future));
        std::vector<std::expected<std::string, std::error_code>> results;
        for (auto& writer : writers)
            results.push_back(writer.get());
        ASSERT_EQ(results.size(), static_cast<std::size_t>(kWriters)) << "round " << round;
        for (const auto& result : results) {
            ASSERT_TRUE(result.has_value()) << "round " << round << ": " << result.error().message();
            EXPECT_EQ(*result, digest(content));
        }
        EXPECT_EQ(read_file(store_.blob_path(digest(content))), content) << "round " << round;
    }
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);
}

} // namespace
} // namespace kelvane

namespace kelvane {
namespace {

class BlobWriterTest : public StoreTest {
protected:
    std::expected<std::string, std::error_code> finish(BlobWriter& writer, std::string expected)
    {
        return runtime_.block_on(store_.finish(writer, std::move(expected)));
    }

    // Writes `content` in pieces of `piece` bytes.
    static void write_in_pieces(BlobWriter& writer, std::string_view content, std::size_t piece)
    {
        for (std::size_t at = 0; at < content.size(); at += piece)
            ASSERT_FALSE(writer.write(content.substr(at, piece)));
    }

    std::size_t blobs() const
    {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root() / "blobs"))
            count += entry.is_regular_file();
        return count;
    }
};

TEST_F(BlobWriterTest, StoresWhatArrivedInPiecesUnderItsName)
{
    const std::string content = testing::random_bytes(300 * 1024 + 7, 3);
    struct Case {
        std::string label;
        std::string dropped; // written before a reset, as an attempt that failed midway
        std::string content;
    };
    for (const Case& c : std::vector<Case>{
             {"whole", "", content},
             {"after a reset", content.substr(0, 100000) + "garbage", content},
             {"empty", "", ""},
             // Its write-back started several times while it arrives, after an attempt that had too.
             {"large, after a large reset", testing::random_bytes(2500 * 1024, 5), testing::random_bytes(3 << 20, 6)},
         }) {
        SCOPED_TRACE(c.label);
        auto writer = store_.writer();
        write_in_pieces(writer, c.dropped, 4096);
        ASSERT_FALSE(writer.reset());
        write_in_pieces(writer, c.content, 16384);
        EXPECT_EQ(writer.size(), c.content.size());
        auto stored = finish(writer, digest(c.content));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        EXPECT_EQ(*stored, digest(c.content));
        EXPECT_EQ(read_file(store_.blob_path(*stored)), c.content);
        EXPECT_EQ(entries_in(root() / "tmp"), 0u);
    }

    // An existing blob is trusted and kept; the new copy goes.
    write_file(store_.blob_path(digest(content)), "kept");
    auto writer = store_.writer();
    write_in_pieces(writer, content, 65536);
    EXPECT_EQ(finish(writer, digest(content)), digest(content));
    EXPECT_EQ(read_file(store_.blob_path(digest(content))), "kept");
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);
}

TEST_F(BlobWriterTest, WrongOrUnfinishedContentLeavesNoBlobAndNoTemporaryFile)
{
    const std::string content = testing::random_bytes(200 * 1024, 4);
    {
        auto writer = store_.writer();
        write_in_pieces(writer, content, 8192);
        EXPECT_EQ(entries_in(root() / "tmp"), 1u); // on disk while it arrives, not in memory
        auto stored = finish(writer, digest("what the manifest named"));
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), std::errc::illegal_byte_sequence);
    }
    {
        auto writer = store_.writer();
        write_in_pieces(writer, content.substr(0, 50000), 8192);
        // Dropped unfinished, as a download that failed or was cancelled.
    }
    {
        auto moved_from = store_.writer();
        write_in_pieces(moved_from, content, 8192);
        auto writer = std::move(moved_from);
        EXPECT_EQ(finish(writer, digest(content)), digest(content));
    }
    EXPECT_EQ(blobs(), 1u);
    EXPECT_EQ(entries_in(root() / "tmp"), 0u);
}

TEST_F(BlobWriterTest, AWriteFailureIsKeptAndNothingIsLeft)
{
    LogCapture log;
    auto writer = Store(dir_ / "elsewhere", runtime_.blocking_executor()).writer(); // no tmp/ there
    auto failed = writer.write("piece");
    EXPECT_EQ(failed, std::errc::no_such_file_or_directory);
    EXPECT_EQ(writer.write("more"), failed);
    auto stored = finish(writer, digest("piecemore"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), failed);
    EXPECT_EQ(blobs(), 0u);
    EXPECT_EQ(log.lines_starting("WARN store: cannot store blobs (No such file or directory)").size(), 1u);
}

// Run by store_without_crypto, where the libcrypto.so.3 found first has none of OpenSSL's functions:
// no digest may name anything then, or a repair would take sound files for damaged ones.
TEST(WithoutCrypto, ADigestStopsTheProgramWithTheReason)
{
    EXPECT_DEATH((void)digest("bytes"), "libcrypto.so.3 cannot be used: it lacks a function the program uses");
    EXPECT_DEATH(DigestStream{}, "libcrypto.so.3 cannot be used");
}

} // namespace
} // namespace kelvane
