#include "lib/update/update.h"

#include "lib/startup.h"
#include "lib/update/package_install.h"
#include "lib/update/semver.h"
#include "logger/logger.h"
#include "runtime/join.h"

#include <fmt/format.h>

#include <chrono>

namespace kelvane {

namespace {

constexpr auto kFeedTimeout = std::chrono::seconds(60);

bool is_success(long status)
{
    return status >= 200 && status < 300;
}

HttpGetOptions get_options(const UpdateSettings& settings, std::size_t max_bytes)
{
    HttpGetOptions options;
    options.user_agent = settings.user_agent;
    options.max_bytes = max_bytes;
    return options;
}

} // namespace

Update::Update(std::shared_ptr<const UpdateServices> services, UpdateFeed feed, FeedPackage package)
    : services_(std::move(services))
    , feed_(std::move(feed))
    , package_(std::move(package))
{
}

std::expected<Bytes, std::string> Update::download() const
{
    const auto& settings = services_->settings;
    auto reply = services_->get(package_.url, get_options(settings, settings.max_package_bytes));
    if (!reply)
        return std::unexpected(reply.error());
    if (!is_success(reply->status))
        return std::unexpected(fmt::format("Download request failed with status: {}", reply->status));

    auto signature_file = minisign::base64_decode(package_.signature);
    if (!signature_file)
        return std::unexpected(std::string("the package's signature is not base64"));
    auto signature = minisign::parse_signature(*signature_file);
    if (!signature)
        return std::unexpected(fmt::format("the package's signature cannot be read: {}", signature.error()));
    if (auto verified = minisign::verify(services_->key, *signature, reply->body); !verified)
        return std::unexpected(verified.error());
    // The signature is trusted only together with what it says it was made for: a genuine older
    // package offered again under a newer version is refused.
    auto release = parse_trusted_comment(signature->trusted_comment);
    if (!release)
        return std::unexpected(release.error());
    if (release->version != feed_.version || release->platform != settings.platform)
        return std::unexpected(fmt::format("the package is signed as {} for {}, the feed offers {} for {}",
            release->version, release->platform, feed_.version, settings.platform));
    return std::move(reply->body);
}

std::expected<void, std::string> Update::install(std::string_view package) const
{
    auto signature_file = minisign::base64_decode(package_.signature);
    if (!signature_file)
        return std::unexpected(std::string("the package's signature is not base64"));
    return services_->install(InstallRequest{feed_.version, *signature_file, package});
}

Updater::Updater(std::shared_ptr<const UpdateServices> services)
    : services_(std::move(services))
{
}

std::expected<Updater, std::string> Updater::create(UpdateSettings settings, HttpGet get, InstallPackage install)
{
    if (settings.endpoint.empty())
        return std::unexpected(std::string("no update endpoint"));
    if (settings.public_key.empty())
        return std::unexpected(std::string("no update key was built in"));
    auto key = minisign::decode_public_key(settings.public_key);
    if (!key)
        return std::unexpected(fmt::format("the update key is not valid: {}", key.error()));
    if (!parse_semver(settings.current_version))
        return std::unexpected(
            fmt::format("the running version {} is not a semantic version", settings.current_version));
    auto services = std::make_shared<UpdateServices>();
    services->settings = std::move(settings);
    services->key = *key;
    services->get = std::move(get);
    services->install = std::move(install);
    return Updater(std::move(services));
}

std::expected<std::optional<Update>, std::string> Updater::check() const
{
    const auto& settings = services_->settings;
    auto options = get_options(settings, settings.max_feed_bytes);
    options.total_timeout = kFeedTimeout;
    auto reply = services_->get(settings.endpoint, options);
    if (!reply)
        return std::unexpected(reply.error());
    if (!is_success(reply->status))
        return std::unexpected(fmt::format("Feed request failed with status: {}", reply->status));
    auto feed = parse_update_feed(reply->body);
    if (!feed)
        return std::unexpected(feed.error());
    auto offered = parse_semver(feed->version);
    auto running = parse_semver(settings.current_version);
    if (compare_precedence(*offered, *running) <= 0)
        return std::optional<Update>();
    auto package = feed->platforms.find(settings.platform);
    if (package == feed->platforms.end())
        return std::unexpected(
            fmt::format("the feed offers {} without a package for {}", feed->version, settings.platform));
    FeedPackage chosen = package->second;
    return std::optional<Update>(Update(services_, std::move(*feed), std::move(chosen)));
}

void PendingUpdate::store(Update update, Bytes package)
{
    std::lock_guard lock(mutex_);
    held_.emplace(std::move(update), std::move(package));
}

std::optional<std::pair<Update, Bytes>> PendingUpdate::take()
{
    std::lock_guard lock(mutex_);
    auto taken = std::move(held_);
    held_.reset();
    return taken;
}

MessageDialog update_dialog(std::string_view version)
{
    return MessageDialog{
        .title = "Update ready",
        .message = fmt::format(
            "Kelvane {} is ready to install. Restart now? (Otherwise it installs when you close the game.)", version),
        .accept = "Restart now",
        .decline = "Later",
    };
}

SelfUpdate::SelfUpdate(
    Dialogs& dialogs, Restart& restart, MakeUpdater make_updater, std::filesystem::path installed_program)
    : dialogs_(dialogs)
    , restart_(restart)
    , make_updater_(std::move(make_updater))
    , installed_program_(std::move(installed_program))
{
}

void SelfUpdate::start(Runtime& runtime)
{
    spawn(runtime.executor(), check_and_ask(runtime.blocking_executor()));
}

Task<void> SelfUpdate::check_and_ask(Executor blocking)
{
    auto updater = make_updater_();
    if (!updater) {
        log_info(targets::lib, "update: not configured ({})", updater.error());
        co_return;
    }
    auto offered = co_await run_blocking(blocking, [&] { return updater->check(); });
    if (!offered) {
        log_info(targets::lib, "update: check failed ({})", offered.error());
        co_return;
    }
    if (!*offered)
        co_return;
    Update update = std::move(**offered);
    const std::string version = update.version();
    auto package = co_await run_blocking(blocking, [&] { return update.download(); });
    if (!package) {
        log_warn(targets::lib, "update: download failed ({})", package.error());
        co_return;
    }
    dialogs_.ask(update_dialog(version),
        [this, update = std::move(update), package = std::move(*package)](
            bool accepted) mutable { answer(accepted, std::move(update), std::move(package)); });
}

void SelfUpdate::answer(bool accepted, Update update, Bytes package)
{
    if (!accepted) {
        pending_.store(std::move(update), std::move(package));
        return;
    }
    if (auto installed = update.install(package); !installed) {
        log_warn(targets::lib, "update: install failed ({})", installed.error());
        return;
    }
    restart_requested_.store(true);
    restart_.end_loop();
}

void SelfUpdate::install_at_exit()
{
    dialogs_.settle();
    auto held = pending_.take();
    if (!held)
        return;
    if (auto installed = held->first.install(held->second); !installed)
        log_warn(targets::lib, "update: install on exit failed: {}", installed.error());
}

void SelfUpdate::restart_if_requested()
{
    if (!restart_requested_.load())
        return;
    const std::string error = restart_.replace_process(installed_program_);
    log_warn(targets::lib, "update: restart failed ({})", error);
}

std::expected<Updater, std::string> make_system_updater()
{
    auto resource_dir = system_directories().resources();
    if (!resource_dir)
        return std::unexpected(resource_dir.error());
    return Updater::create(build_update_settings(), http_get,
        [command = system_install_command(*resource_dir)](
            const InstallRequest& request) { return install_update(request, command); });
}

} // namespace kelvane
