// open_message on cached, already-read messages: a 50 KB HTML newsletter (tables, inline styles,
// remote images) and a 5 MB message (20 KB of HTML, a cid image, three 1.2 MB PDFs). Beside each,
// the floors of the same run: GMime's parse of the message alone (over its bytes in place), and one
// parse of its HTML part by Gumbo alone (its own allocator, in the sanitiser's fragment context). Targets: the newsletter within 3 × (GMime + Gumbo), the large message within 3 × GMime.
//
//   build/bench/message_view_bench
//
// open_attachment of one 1.2 MB PDF of the 5 MB message, with an opener that starts nothing, is
// measured against GMime's parse of the message plus a plain write of the PDF's bytes: target
// within 2 × that floor.
//
// QM_BENCH_RUNS sets the number of runs per measurement (30). No server is involved: the rows are
// cached and read, so open_message starts no write-back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <glib.h>
#include <gumbo.h>
#include <unistd.h>

#include "attachments/attachment_files.hpp"
#include "attachments/message_attachments.hpp"
#include "commands/attachment_commands.hpp"
#include "commands/message_reading.hpp"
#include "db/cache.hpp"
#include "db/queries.hpp"
#include "message/gumbo_tree.hpp"
#include "message/parsed_message.hpp"
#include "message/view.hpp"
#include "state/app_state.hpp"
#include "state/application.hpp"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

// Builds two synthetic messages in memory, stores each as a row of a throwaway SQLite cache and
// prints how the real commands compare with the least work they could do. For each message main
// stores the row, takes the floors from the same string that was stored, then times the command
// and its separate stages, so both sides handle identical bytes. The mailbox row goes in first,
// and a message must be stored before it is opened, since the commands find it by account, folder
// and UID. Timings go through one median helper, and failed results end the process through check.
constexpr const char* k_account = "bench@example.org";
constexpr const char* k_folder = "INBOX";

// Unwraps a Result or ends the process with status 1, printing the step's name and the error, so
// callers can use the value without a test of their own.
template <class T>
T check(Result<T> result, const char* what)
{
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", what, result.error().text().c_str());
        std::exit(1);
    }
    // For Result<void> there is no value to move out. The constexpr branch keeps that line from
    // being instantiated, which lets one template serve both kinds.
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Encodes in one go, then cuts the text into MIME lines of 76 characters. Every line ends in CRLF,
// including a short last one, so a boundary can be appended directly. For 40960 bytes the text is
// 54616 characters, giving 718 full lines and one of 48.
std::string base64_lines(const std::string& bytes)
{
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    // The encoder's buffer belongs to the caller and comes from GLib, so it is copied and then
    // released with g_free.
    std::string flat = encoded;
    g_free(encoded);
    std::string out;
    for (std::size_t i = 0; i < flat.size(); i += 76)
        out += flat.substr(i, 76) + "\r\n";
    return out;
}

// Keeps the low byte of each generator output. The same seed gives the same bytes on every run, so
// results of different runs are about the same message.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(random());
    return out;
}

// Newsletter blocks until the HTML reaches `size` bytes.
std::string newsletter_html(std::size_t size, bool cid_image)
{
    std::string html = "<html><head><style>td{font-family:Arial}.x{color:#333}</style></head><body>"
                       "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\">";
    // The cid here has to equal the Content-ID of the image part that large_message writes,
    // logo@bench, or the image would refer to nothing.
    if (cid_image)
        html += "<tr><td><img src=\"cid:logo@bench\" width=\"200\" height=\"60\" alt=\"Logo\"></td></tr>";
    // The size is tested before each block, so the result passes `size` by at most one block plus
    // the closing tags. The counter makes the links and image addresses differ from story to
    // story.
    for (int n = 0; html.size() < size; ++n) {
        html += "<tr><td style=\"padding:12px 24px;background-color:#f4f4f4;border-bottom:1px solid #ddd\" class=\"x\">"
                "<table width=\"100%\"><tr><td width=\"120\" valign=\"top\"><a href=\"https://news.example.com/a/"
            + std::to_string(n) + "?utm_source=mail\"><img src=\"https://cdn.example.com/i/" + std::to_string(n)
            + ".jpg\" width=\"120\" height=\"80\" style=\"display:block;border:0\" alt=\"Story\"></a></td>"
              "<td style=\"font-size:14px;line-height:20px;color:#222\"><h3 style=\"margin:0 0 6px\">Story number "
            + std::to_string(n) + "</h3><p>Lorem ipsum dolor sit amet, <b>consectetur</b> adipiscing elit, sed do "
              "eiusmod tempor &amp; incididunt ut labore et dolore magna aliqua.</p><a href=\"https://news.example.com/r/"
            + std::to_string(n) + "\" style=\"color:#0066cc\">Read more&nbsp;&rsaquo;</a></td></tr></table></td></tr>";
    }
    return html + "</table></body></html>";
}

std::string newsletter()
{
    return "From: News <news@example.com>\r\nTo: bench@example.org\r\nSubject: Weekly news\r\n"
           "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <news@example.com>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
           "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe weekly news, in plain text.\r\n"
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        + newsletter_html(50 * 1024, false) + "\r\n--alt--\r\n";
}

// Nests the HTML and its image in a multipart/related inside the multipart/mixed that carries the
// PDFs. Each PDF is 1228800 random bytes, which become 1638400 base64 characters and about 1.68 MB
// with line ends, so three of them bring the message to roughly 5 MB. Seeds 1 to 4 give the image
// and the PDFs different content.
std::string large_message()
{
    std::string raw = "From: Sender <s@example.com>\r\nTo: bench@example.org\r\nSubject: Reports\r\n"
                      "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
                      "--mix\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
                      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        + newsletter_html(20 * 1024, true)
        + "\r\n--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@bench>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        + base64_lines(random_bytes(40 * 1024, 1)) + "--rel--\r\n";
    for (int i = 0; i < 3; ++i)
        raw += "--mix\r\nContent-Type: application/pdf; name=\"report" + std::to_string(i)
            + ".pdf\"\r\nContent-Disposition: attachment; filename=\"report" + std::to_string(i)
            + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(random_bytes(1200 * 1024, 2 + i));
    return raw + "--mix--\r\n";
}

// Cuts the HTML straight out of the raw message, which works because its part is written without a
// transfer encoding. The 7 is the length of "</html>", so the closing tag is included. The message
// must contain "<html>", otherwise substr throws.
std::string html_part(const std::string& raw)
{
    const auto start = raw.find("<html>");
    return raw.substr(start, raw.find("</html>", start) + 7 - start);
}

// The Gumbo floor is the library's own parse (its allocator, its free), in the context the
// sanitiser parses in, so nothing of ours is inside the floor.
void gumbo_parse_alone(const std::string& html)
{
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    // The options carry the deallocator, so the tree is freed with the same ones it was parsed
    // with.
    gumbo_destroy_output(&options, output);
}

// Times each run separately and returns the middle value, so a few slow runs do not shift it. For
// an even count it is the upper of the two middle values: with 30 runs, index 15, the sixteenth
// smallest. `runs` must be at least 1.
double median_ms(std::size_t runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (std::size_t i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Writes `unread` as a literal 0, which makes the message an already-read one. The blob is bound
// as a view over `raw`, which therefore has to live until execute returns.
void store(db::Pool& pool, std::uint32_t uid, const std::string& raw)
{
    auto lease = check(pool.acquire(), "pool");
    auto insert = check(lease->prepare("INSERT INTO message (account, mailbox, uid, size, unread, raw) VALUES (?, ?, ?, ?, 0, ?)"),
        "prepare");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    check(insert.execute(k_account, k_folder, uid, static_cast<std::int64_t>(raw.size()), bytes), "insert");
}

// Starts nothing: the bench measures the command, not a desktop application.
class NoOpener final : public ports::Opener {
public:
    Result<void> open_path(const std::string&) override { return {}; }
};

// Fills two ports with one object that ignores events and window requests, so neither adds work to
// the timed command.
class NoWindow final : public ports::WindowPort, public ports::EventSink {
public:
    void show_main_window() override {}
    bool main_window_focused() override { return false; }
    void emit(std::string_view, std::string) override {}
};

void bench_open_attachment(const std::shared_ptr<AppState>& state, std::uint32_t uid, const std::string& raw,
    const std::filesystem::path& dir, std::size_t runs)
{
    // Points the cache root into the bench's own directory, which main deletes at the end. It is
    // set before the Application is made and the command runs.
    setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
    // The Application gets plain pointers to these two, so they are declared before it and outlive
    // this function's reference to it.
    NoOpener opener;
    NoWindow window;
    auto app = std::make_shared<Application>(
        Application::Ports {.events = &window, .window = &window, .opener = &opener}, std::vector<std::string> {});
    app->manage(state);
    // Index 0 here and in the AttachmentRefArgs below must name the same attachment, because the
    // write floor uses this one's bytes.
    const auto pdf = check(attachments::attachment_at(raw, 0), "attachment");
    const double gmime = median_ms(runs, [&] { (void)check(message::parse_message_in_place(raw), "parse"); });
    const double write = median_ms(runs, [&] { check(attachments::write_file(dir / "plain.pdf", pdf.data), "write"); });
    const double open = median_ms(runs, [&] {
        (void)check(async::block_on(commands::open_attachment(
                        commands::CommandContext {app, state}, commands::AttachmentRefArgs {k_account, k_folder, uid, 0})),
            "open_attachment");
    });
    // With a parse of 4 ms and a write of 1 ms, the command may take up to 10 ms.
    const double target = 2 * (gmime + write);
    std::printf("%-18s %8zu bytes  open_attachment %5.2f ms  (GMime %6.2f ms, write %5.2f ms; target %8.2f ms: %s)\n",
        "1.2 MB PDF", pdf.data.size(), open, gmime, write, target, open <= target ? "met" : "MISSED");
}

} // namespace

int main()
{
    const std::size_t runs = std::getenv("QM_BENCH_RUNS") ? std::stoul(std::getenv("QM_BENCH_RUNS")) : 30;
    const auto dir = std::filesystem::temp_directory_path() / ("qm-view-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The pool and the state live in this inner block, so main's hold on the cache ends before
        // its directory is removed.
        auto pool = check(db::open_cache_pool(dir / "cache.sqlite"), "cache");
        {
            auto lease = check(pool.acquire(), "pool");
            // The literals must match k_account and k_folder, which the message rows and the
            // commands use.
            check(lease->exec("INSERT INTO mailbox VALUES ('bench@example.org', 'INBOX', 1)"), "mailbox");
        }
        const struct {
            const char* name;
            std::string raw;
            bool against_gmime_only;
        } cases[] = {{"50 KB newsletter", newsletter(), false}, {"5 MB with PDFs", large_message(), true}};
        auto state = std::make_shared<AppState>(pool);
        std::uint32_t uid = 0;
        // The UID is raised before each insert, so the newsletter is stored as 1 and the large
        // message as 2. The later calls in the same pass use that value.
        for (const auto& c : cases) {
            store(pool, ++uid, c.raw);
            const std::string html = html_part(c.raw);
            // GMime's parse over the bytes in place, without the copy a memory stream of its own makes.
            const double gmime = median_ms(runs, [&] { (void)check(message::parse_message_in_place(c.raw), "parse"); });
            const double gumbo = median_ms(runs, [&] { gumbo_parse_alone(html); });
            // Building and freeing the project's own tree over the same HTML, to set beside the
            // library's parse alone.
            const double tree
                = median_ms(runs, [&] { message::GumboTree parsed(html, message::GumboTree::Mode::BodyFragment); });
            std::size_t answer_size = 0;
            const double open = median_ms(runs, [&] {
                auto answer = async::block_on(commands::open_message(
                    commands::CommandContext {nullptr, state}, commands::MessageRefArgs {k_account, k_folder, uid}));
                // Turning the answer into text happens inside the timed work, so its cost counts
                // towards open_message.
                answer_size = check(std::move(answer), "open_message").dump().size();
            });
            // This and the next measurement time stages on their own, to show where the time goes.
            // They are printed but play no part in the target.
            const double prepare = median_ms(runs, [&] { (void)check(message::prepare_message_view(uid, c.raw), "view"); });
            const double read = median_ms(runs, [&] {
                (void)check(async::block_on(db::cached_raw(pool, k_account, k_folder, uid)), "cached_raw");
            });
            std::printf("%-18s prepare_message_view %.2f ms, cached_raw %.2f ms, GumboTree %.2f ms\n", c.name, prepare,
                read, tree);
            // With GMime at 0.5 ms and Gumbo at 1.5 ms the newsletter's limit is 6 ms. The large
            // message is held to three times the GMime time, without Gumbo's share.
            const double target = c.against_gmime_only ? 3 * gmime : 3 * (gmime + gumbo);
            std::printf("%-18s %8zu bytes  open_message %8.2f ms  (GMime %6.2f ms, Gumbo %6.2f ms; target %8.2f ms: %s)"
                        "  view %zu bytes\n",
                c.name, c.raw.size(), open, gmime, gumbo, target, open <= target ? "met" : "MISSED", answer_size);
            // Only the large message carries attachments, so the second command is measured in its
            // pass, while `uid` still names its row.
            if (c.against_gmime_only)
                bench_open_attachment(state, uid, c.raw, dir, runs);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
