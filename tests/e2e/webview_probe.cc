// Drives the real platform layer (window, web view, scheme bridge, injected scripts) with pages
// served from a directory, for the window tests. The page under test reports its findings with a
// POST to /report; the probe prints that report and exits 0 only if it says "ok": true.
//
//   webview_probe <pages dir> <page> <storage dir>
//
// Routes: GET any file of <pages dir>; /tone.wav, a generated one-second tone (?seconds=N for a
// longer one); POST /echo answers the body it received with "x-received-type" holding the
// request's content type; POST /log writes its body to standard error; POST /report ends the run
// and writes the resident memory of the probe and the web engine's processes to standard error.

#include "lib/page_script.h"
#include "platform/gtk_desktop.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace kelvane;

std::string path_of(const std::string& uri)
{
    auto start = uri.find('/', std::string("kelvane://").size());
    auto path = start == std::string::npos ? std::string("/") : uri.substr(start);
    return path;
}

// Goes by the end of the path, in lower case only. The query must be gone already, or
// "/a.html?x=1" would count as plain bytes.
std::string content_type(const std::string& path)
{
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript";
    if (ends(".json"))
        return "application/json";
    if (ends(".wav"))
        return "audio/wav";
    return "application/octet-stream";
}

// Builds a mono WAV file with one byte per sample, so the number of samples is also the size of
// the data and the byte rate equals the sample rate. One second makes 8000 samples and a file of
// 8044 bytes.
Bytes tone_wav(int seconds)
{
    const std::uint32_t rate = 8000;
    const std::uint32_t samples = rate * static_cast<std::uint32_t>(seconds);
    Bytes wav;
    // WAV numbers are little-endian; the shifts write the lowest byte first whatever the byte
    // order of the machine.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](std::uint16_t v) {
        wav.push_back(static_cast<char>(v & 0xff));
        wav.push_back(static_cast<char>(v >> 8));
    };
    wav += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, and the samples come on top.
    u32(36 + samples);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate);
    u16(1);
    u16(8);
    wav += "data";
    u32(samples);
    for (std::uint32_t i = 0; i < samples; ++i)
        wav.push_back(static_cast<char>(128 + 100 * std::sin(2 * M_PI * 440.0 * i / rate)));
    return wav;
}

// Resident memory of this process and its descendants (the web engine's processes), in kB.
void print_memory()
{
    // Parents and names of all processes are gathered first, because /proc may list a child before
    // its parent and the walk upwards needs the whole table.
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read; it is then left out.
        if (!std::getline(stat, line))
            continue;
        // The name stands in parentheses and may itself hold spaces or parentheses, so the last
        // ')' ends it. In "12 (a) b) S 7" the name is "a) b", and the state and parent are read
        // from "S 7".
        auto close = line.rfind(')');
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(pid)] = ppid;
        name[std::stoi(pid)] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    }
    // Follows the parents upwards; this process counts as its own descendant. The walk ends
    // without a match at process 1 or at a parent missing from the table.
    auto descends = [&](int pid) {
        for (int at = pid; at > 1; at = parent.contains(at) ? parent[at] : 0)
            if (at == getpid())
                return true;
        return false;
    };
    for (const auto& [pid, ppid] : parent) {
        if (!descends(pid))
            continue;
        // If the process has ended since, or has no VmRSS line, nothing is printed for it. The
        // number begins after the six characters of "VmRSS:", and stol skips the blanks and stops
        // before the unit.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:"))
                std::cerr << "probe: rss " << name[pid] << " " << std::stol(line.substr(6)) << " kB\n";
    }
}

Response respond(std::uint16_t status, std::string type, Bytes body, Headers extra = {})
{
    Response response;
    response.status = status;
    // no-store keeps the web engine from answering a later request out of its cache. Extra headers
    // are added behind these two and do not replace them.
    response.headers = {{"content-type", std::move(type)}, {"cache-control", "no-store"}};
    response.headers.insert(response.headers.end(), extra.begin(), extra.end());
    response.body = std::move(body);
    return response;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: webview_probe <pages dir> <page> <storage dir>\n";
        return 2;
    }
    const std::filesystem::path pages = argv[1];
    const std::string page = argv[2];
    const std::filesystem::path storage = argv[3];

    auto desktop = make_gtk_desktop();
    // Starts as failure, so a run that ends without a report does not pass. The handlers below
    // capture this and other locals by reference and are valid only while main is running.
    int verdict = 1;
    AppEvents events;
    events.setup = [&]() -> std::expected<void, std::string> {
        MainWindowSpec request;
        request.label = "main";
        request.title = "Kelvane";
        request.url = "kelvane://localhost/" + page;
        request.width = 1280;
        request.height = 800;
        request.min_width = 960;
        request.min_height = 600;
        request.init_script = page_script();
        request.storage_dir = storage;
        return desktop->open_main_window(std::move(request));
    };
    events.close_requested = [](std::string_view) { return false; };
    events.exit_requested = [](std::optional<int>) { return false; };
    // The fixed routes are tried first and whatever matches none of them is looked up as a file.
    // Each branch gives its reply before it returns.
    events.scheme = [&](Request request, Responder reply) {
        const std::string target = path_of(request.uri);
        // Routes are compared without the query; without a '?' the whole target is kept.
        const std::string path = target.substr(0, target.find('?'));
        std::cerr << "probe: " << request.method << " " << target << " (" << request.body.size() << " bytes)\n";
        if (request.method == "POST" && path == "/report") {
            // Printed before it is parsed, so that a malformed report can still be seen in the
            // output.
            std::cout << request.body << std::endl;
            // Measured before the window is destroyed, while the web engine's processes for it can
            // still be running.
            print_memory();
            // With exceptions turned off, malformed JSON gives a discarded value. That is not an
            // object, so the verdict stays 1, as it does when "ok" is absent.
            auto report = nlohmann::json::parse(request.body, nullptr, false);
            verdict = report.is_object() && report.value("ok", false) ? 0 : 1;
            // The page gets its answer before the window is asked to close.
            reply(respond(200, "text/plain", "ok"));
            desktop->destroy_window_soon("main");
            return;
        }
        if (request.method == "POST" && path == "/log") {
            std::cerr << "page: " << request.body << "\n";
            reply(respond(200, "text/plain", "ok"));
            return;
        }
        if (request.method == "POST" && path == "/echo") {
            auto type = find_header(request.headers, "content-type");
            reply(respond(200, "application/octet-stream", request.body,
                {{"x-received-type", type ? std::string(*type) : std::string("(none)")}}));
            return;
        }
        if (path == "/tone.wav") {
            int seconds = 1;
            // Looks in the target, since the path has lost its query. The value begins after the
            // eight characters of "seconds=": "/tone.wav?seconds=3" gives 3 and so 24000 samples.
            if (auto at = target.find("seconds="); at != std::string::npos)
                seconds = std::stoi(target.substr(at + 8));
            reply(respond(200, "audio/wav", tone_wav(seconds)));
            return;
        }
        // The leading slash has to go: joined with an absolute path, `pages` would be dropped
        // altogether.
        std::ifstream file(pages / path.substr(1), std::ios::binary);
        if (!file) {
            reply(respond(404, "text/plain", "not found"));
            return;
        }
        std::stringstream content;
        content << file.rdbuf();
        reply(respond(200, content_type(path), content.str()));
    };
    // A desktop that cannot be built exits with 2, which sets it apart from the 1 of a page that
    // failed or did not report.
    if (auto built = desktop->build("org.kelvane.probe", std::move(events)); !built) {
        std::cerr << built.error() << "\n";
        return 2;
    }
    (void)desktop->run_loop();
    return verdict;
}
