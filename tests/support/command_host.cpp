// A stand-in for the desktop host in tests: runs the core's setup step with fake desktop ports and
// serves the real command dispatcher over HTTP on 127.0.0.1.
//
//   POST /invoke  {"cmd": name, "args": {...}}  ->  the envelope the web view would get
//   GET  /events                                ->  emitted events as server-sent events
//   GET  /bridge  (WebSocket)                   ->  "ID\n" + the invoke body in, "ID\n" + envelope out
//   POST /dialogs/save  [uri or null, ...]          ->  queues the save dialog's next answers
//   POST /dialogs/open  [[uri, ...] or null, ...]   ->  queues the file picker's next answers
//   GET  /desktop                                   ->  {"opened": paths, "saves": [...], "picks": [...]}
//
// The WebSocket carries many calls at once over one connection, answered in any order, as the
// program's bridge does; a browser's fetch would queue past six calls to one host.
//
// The dialogs answer from their queues (an empty queue is a cancel) and the opener only records
// the paths it is asked to open, so browser tests can drive both and see what reached the desktop.
//
// With "--endpoints FILE", the JSON object in FILE replaces fields of the build's Endpoints (keys
// as the field names), so that browser tests reach stubs on 127.0.0.1.
//
// The first line on standard output is the port. Commands are dispatched on the main thread, which
// runs a GLib main loop, as in the real program. SIGTERM or SIGINT ends it with status 0.

#include <cctype>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <algorithm>
#include <deque>
#include <fstream>
#include <string_view>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ports/desktop.hpp"

#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "core/async/main_thread.hpp"
#include "core/endpoints.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::io_context& io()
{
    static asio::io_context context;
    return context;
}

// Server-sent event streams; events get increasing ids so a client can resume after the last one
// it saw ("Last-Event-ID", or "?since=N"). Touched only on the I/O thread.
class EventHub {
public:
    struct Stream : std::enable_shared_from_this<Stream> {
        explicit Stream(tcp::socket s)
            : socket(std::move(s))
        {
        }
        tcp::socket socket;
        std::deque<std::string> queue;
        bool writing = false;

        void send(std::string text)
        {
            queue.push_back(std::move(text));
            if (!writing)
                write_next();
        }
        void write_next()
        {
            if (queue.empty()) {
                writing = false;
                return;
            }
            writing = true;
            asio::async_write(socket, asio::buffer(queue.front()), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    self->queue.clear();
                    self->writing = false;
                    self->socket.close(ec);
                    return;
                }
                self->queue.pop_front();
                self->write_next();
            });
        }
    };

    void publish(std::string event, std::string payload)
    {
        m_log.push_back(format(m_log.size() + 1, event, payload));
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            if (!(*it)->socket.is_open()) {
                it = m_streams.erase(it);
                continue;
            }
            (*it)->send(m_log.back());
            ++it;
        }
    }

    void subscribe(std::shared_ptr<Stream> stream, std::size_t after)
    {
        stream->send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     "Access-Control-Allow-Origin: *\r\n\r\n: subscribed\n\n");
        for (std::size_t i = after; i < m_log.size(); ++i)
            stream->send(m_log[i]);
        m_streams.push_back(std::move(stream));
    }

private:
    static std::string format(std::size_t id, const std::string& event, const std::string& payload)
    {
        return "id: " + std::to_string(id) + "\nevent: " + event + "\ndata: " + payload + "\n\n";
    }

    std::vector<std::string> m_log;
    std::vector<std::shared_ptr<Stream>> m_streams;
};

EventHub& hub()
{
    static EventHub instance;
    return instance;
}

struct FakePorts : qm::ports::EventSink, qm::ports::WindowPort {
    void emit(std::string_view event, std::string payload_json) override
    {
        asio::post(io(), [event = std::string(event), payload = std::move(payload_json)]() mutable {
            hub().publish(std::move(event), std::move(payload));
        });
    }
    void show_main_window() override
    {
        std::lock_guard lock(mutex);
        ++shown;
    }
    bool main_window_focused() override { return false; }

    std::mutex mutex;
    int shown = 0;
};

// The desktop ports that tests script: dialogs answered from queues, an opener that records.
class ScriptedDesktop : public qm::ports::Opener, public qm::ports::FileDialogs {
public:
    qm::Result<void> open_path(const std::string& path) override
    {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(path);
        return {};
    }

    std::optional<std::string> save(const std::string& title, const std::string& default_name, const std::optional<std::string>& start_dir) override
    {
        std::lock_guard lock(m_mutex);
        m_saves.push_back({{"title", title}, {"default_name", default_name}, {"start_dir", start_dir ? nlohmann::json(*start_dir) : nlohmann::json()}});
        if (m_save_answers.empty())
            return std::nullopt;
        auto answer = std::move(m_save_answers.front());
        m_save_answers.pop_front();
        return answer;
    }

    std::optional<std::vector<std::string>> open_many(const std::string& title) override
    {
        std::lock_guard lock(m_mutex);
        m_picks.push_back(title);
        if (m_open_answers.empty())
            return std::nullopt;
        auto answer = std::move(m_open_answers.front());
        m_open_answers.pop_front();
        return answer;
    }

    // A JSON array of answers, each null (cancel) or a URI; false when the body is not that.
    bool queue_save_answers(const std::string& body)
    {
        auto json = nlohmann::json::parse(body, nullptr, false);
        if (!json.is_array() || !std::ranges::all_of(json, [](const auto& a) { return a.is_null() || a.is_string(); }))
            return false;
        std::lock_guard lock(m_mutex);
        for (const auto& a : json)
            m_save_answers.push_back(a.is_null() ? std::nullopt : std::optional(a.get<std::string>()));
        return true;
    }

    // A JSON array of answers, each null (cancel) or an array of URIs.
    bool queue_open_answers(const std::string& body)
    {
        auto json = nlohmann::json::parse(body, nullptr, false);
        auto uris = [](const nlohmann::json& a) { return a.is_array() && std::ranges::all_of(a, [](const auto& u) { return u.is_string(); }); };
        if (!json.is_array() || !std::ranges::all_of(json, [&](const auto& a) { return a.is_null() || uris(a); }))
            return false;
        std::lock_guard lock(m_mutex);
        for (const auto& a : json)
            m_open_answers.push_back(a.is_null() ? std::nullopt : std::optional(a.get<std::vector<std::string>>()));
        return true;
    }

    std::string record_json()
    {
        std::lock_guard lock(m_mutex);
        return nlohmann::json {{"opened", m_opened}, {"saves", m_saves}, {"picks", m_picks}}.dump();
    }

private:
    std::mutex m_mutex;
    std::deque<std::optional<std::string>> m_save_answers;
    std::deque<std::optional<std::vector<std::string>>> m_open_answers;
    std::vector<std::string> m_opened;
    nlohmann::json m_saves = nlohmann::json::array();
    std::vector<std::string> m_picks;
};

ScriptedDesktop& desktop()
{
    static ScriptedDesktop instance;
    return instance;
}

qm::AppHandle& app_handle()
{
    static qm::AppHandle handle;
    return handle;
}

struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::string last_event_id;
    std::string upgrade;
    std::string websocket_key;
};

std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text)
{
    auto first = text.find_first_not_of(" \t");
    auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string response(int status, const char* reason, const std::string& type, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type
        + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
          "\r\nAccess-Control-Allow-Headers: content-type, last-event-id\r\n\r\n"
        + body;
}

// Hands the invocation to the dispatcher on the main thread and resumes with its envelope.
asio::awaitable<std::string> invoke(const std::string& body)
{
    auto message = nlohmann::json::parse(body, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        co_return std::string();
    std::string command = message["cmd"].get<std::string>();
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();

    struct Slot {
        explicit Slot(asio::any_io_executor executor)
            : timer(executor, asio::steady_timer::time_point::max())
        {
        }
        asio::steady_timer timer;
        std::string envelope;
    };
    auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
    qm::commands::Responder respond([slot](std::string envelope) {
        asio::post(io(), [slot, envelope = std::move(envelope)]() mutable {
            slot->envelope = std::move(envelope);
            slot->timer.cancel();
        });
    });
    struct Job {
        std::string command;
        nlohmann::json args;
        qm::commands::Responder respond;
    };
    auto* job = new Job {std::move(command), std::move(args), std::move(respond)};
    qm::async::invoke_on_main(
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if (!job->args.is_object()) {
                job->respond.refuse("invalid args for command `" + job->command + "`: expected an object");
                return G_SOURCE_REMOVE;
            }
            qm::commands::Invocation invocation {job->command, std::move(job->args), app_handle(), std::move(job->respond)};
            if (!qm::commands::invoke_handler(invocation))
                invocation.respond.refuse("Command " + invocation.command + " not found");
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    while (slot->envelope.empty())
        co_await slot->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return slot->envelope;
}

// A WebSocket frame from the server: final, unmasked, with the payload length in its shortest form.
std::string websocket_frame(unsigned opcode, std::string_view payload)
{
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
    }
    frame += payload;
    return frame;
}

std::string websocket_accept(const std::string& key)
{
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string text = key + std::string(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    std::string encoded(4 * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(size));
    return encoded;
}

// The next n bytes of a connection, from what was read ahead first; none once it fails.
asio::awaitable<std::optional<std::string>> read_exactly(tcp::socket& socket, asio::streambuf& buffer, std::size_t n)
{
    if (buffer.size() < n) {
        auto [ec, _] = co_await asio::async_read(socket, buffer, asio::transfer_exactly(n - buffer.size()), asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return std::nullopt;
    }
    std::string bytes(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    co_return bytes;
}

asio::awaitable<void> answer_call(std::shared_ptr<EventHub::Stream> stream, std::string id, std::string body)
{
    auto envelope = co_await invoke(body);
    if (envelope.empty())
        envelope = R"({"refused":"expected {\"cmd\": string, \"args\": object}"})";
    stream->send(websocket_frame(0x1, id + "\n" + envelope));
}

// One page's bridge: every text message is "ID\n" and an invoke body; each call runs on its own
// and its answer goes back as "ID\n" and the envelope when it is ready.
asio::awaitable<void> serve_bridge(tcp::socket socket, asio::streambuf& buffer, std::string key)
{
    // Large enough for any argument the page sends (an attachment path list, a draft's text).
    static constexpr std::uint64_t kMaxMessage = 64u << 20;
    auto stream = std::make_shared<EventHub::Stream>(std::move(socket));
    stream->send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        + websocket_accept(key) + "\r\n\r\n");
    std::string message;
    for (;;) {
        auto head = co_await read_exactly(stream->socket, buffer, 2);
        if (!head)
            co_return;
        const unsigned opcode = static_cast<unsigned char>((*head)[0]) & 0x0F;
        const bool final = static_cast<unsigned char>((*head)[0]) & 0x80;
        const bool masked = static_cast<unsigned char>((*head)[1]) & 0x80;
        std::uint64_t size = static_cast<unsigned char>((*head)[1]) & 0x7F;
        if (size >= 126) {
            auto extended = co_await read_exactly(stream->socket, buffer, size == 126 ? 2 : 8);
            if (!extended)
                co_return;
            size = 0;
            for (char byte : *extended)
                size = (size << 8) | static_cast<unsigned char>(byte);
        }
        // A client's frames are always masked; anything else, or a message past the limit, ends it.
        if (!masked || size > kMaxMessage || message.size() + size > kMaxMessage)
            co_return stream->socket.close();
        auto mask = co_await read_exactly(stream->socket, buffer, 4);
        if (!mask)
            co_return;
        auto payload = co_await read_exactly(stream->socket, buffer, size);
        if (!payload)
            co_return;
        for (std::size_t i = 0; i < payload->size(); ++i)
            (*payload)[i] = static_cast<char>((*payload)[i] ^ (*mask)[i % 4]);
        if (opcode == 0x8) {
            stream->send(websocket_frame(0x8, ""));
            co_return;
        }
        if (opcode == 0x9) {
            stream->send(websocket_frame(0xA, *payload));
            continue;
        }
        if (opcode != 0x0 && opcode != 0x1)
            continue;
        message += *payload;
        if (!final)
            continue;
        auto newline = message.find('\n');
        if (newline == std::string::npos)
            co_return stream->socket.close();
        asio::co_spawn(io(), answer_call(stream, message.substr(0, newline), message.substr(newline + 1)), asio::detached);
        message.clear();
    }
}

asio::awaitable<void> serve(tcp::socket socket)
{
    asio::streambuf buffer;
    for (;;) {
        auto [ec, header_size] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + header_size);
        buffer.consume(header_size);

        Request request;
        std::size_t content_length = 0;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        std::istringstream request_line(line);
        request_line >> request.method >> request.target;
        while (std::getline(lines, line) && line != "\r") {
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            auto name = lower(line.substr(0, colon));
            auto value = trim(line.substr(colon + 1));
            if (name == "content-length")
                content_length = std::stoul(value);
            else if (name == "last-event-id")
                request.last_event_id = value;
            else if (name == "upgrade")
                request.upgrade = lower(value);
            else if (name == "sec-websocket-key")
                request.websocket_key = value;
        }
        auto body = co_await read_exactly(socket, buffer, content_length);
        if (!body)
            co_return;
        request.body = std::move(*body);

        const std::string path = request.target.substr(0, request.target.find('?'));
        std::string reply;
        if (request.method == "OPTIONS") {
            reply = response(204, "No Content", "text/plain", "");
        } else if (request.method == "GET" && path == "/events") {
            std::size_t after = 0;
            if (auto since = request.target.find("since="); since != std::string::npos)
                after = std::stoul(request.target.substr(since + 6));
            else if (!request.last_event_id.empty())
                after = std::stoul(request.last_event_id);
            hub().subscribe(std::make_shared<EventHub::Stream>(std::move(socket)), after);
            co_return;
        } else if (request.method == "GET" && path == "/bridge" && request.upgrade == "websocket" && !request.websocket_key.empty()) {
            co_await serve_bridge(std::move(socket), buffer, request.websocket_key);
            co_return;
        } else if (request.method == "POST" && path == "/invoke") {
            auto envelope = co_await invoke(request.body);
            reply = envelope.empty() ? response(400, "Bad Request", "text/plain", "expected {\"cmd\": string, \"args\": object}")
                                     : response(200, "OK", "application/json", envelope);
        } else if (request.method == "POST" && (path == "/dialogs/save" || path == "/dialogs/open")) {
            bool queued = path == "/dialogs/save" ? desktop().queue_save_answers(request.body) : desktop().queue_open_answers(request.body);
            reply = queued ? response(204, "No Content", "text/plain", "")
                           : response(400, "Bad Request", "text/plain", "expected a JSON array of answers");
        } else if (request.method == "GET" && path == "/desktop") {
            reply = response(200, "OK", "application/json", desktop().record_json());
        } else {
            reply = response(404, "Not Found", "text/plain", "not found");
        }
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        if (write_ec)
            co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        asio::co_spawn(io(), serve(std::move(socket)), asio::detached);
    }
}

// The fields a test may point elsewhere; a new field of Endpoints is one more line here.
struct TextField {
    const char* key;
    std::string qm::Endpoints::* member;
};
constexpr TextField kTextFields[] = {
    {"default_smtp_host", &qm::Endpoints::default_smtp_host},
    {"google_auth_url", &qm::Endpoints::google_auth_url},
    {"google_token_url", &qm::Endpoints::google_token_url},
    {"google_revoke_url", &qm::Endpoints::google_revoke_url},
    {"google_userinfo_url", &qm::Endpoints::google_userinfo_url},
    {"google_client_id", &qm::Endpoints::google_client_id},
    {"google_client_secret", &qm::Endpoints::google_client_secret},
    {"google_imap_host", &qm::Endpoints::google_imap_host},
    {"google_smtp_host", &qm::Endpoints::google_smtp_host},
    {"google_mail_scope", &qm::Endpoints::google_mail_scope},
    {"default_tasks_url", &qm::Endpoints::default_tasks_url},
    {"doh_url", &qm::Endpoints::doh_url},
    {"ispdb_base_url", &qm::Endpoints::ispdb_base_url},
};

// The build's endpoints with the fields that FILE names replaced; an unknown key or a value of
// the wrong type ends the program, so a test never runs against the real services by mistake.
qm::Endpoints endpoints_from_file(const std::string& path)
{
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "--endpoints %s: %s\n", path.c_str(), why.c_str());
        std::_Exit(2);
    };
    std::ifstream in(path);
    if (!in)
        fail("cannot be read");
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        fail("expected a JSON object");
    qm::Endpoints endpoints = qm::build_endpoints();
    for (const auto& [key, value] : json.items()) {
        if (key == "connect_to") {
            if (!value.is_array() || !std::ranges::all_of(value, [](const auto& entry) { return entry.is_string(); }))
                fail("connect_to must be an array of strings");
            endpoints.connect_to = value.get<std::vector<std::string>>();
            continue;
        }
        auto field = std::ranges::find_if(kTextFields, [&](const TextField& f) { return key == f.key; });
        if (field == std::end(kTextFields))
            fail("unknown field " + key);
        if (!value.is_string())
            fail(key + " must be a string");
        endpoints.*(field->member) = value.get<std::string>();
    }
    return endpoints;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--endpoints") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "--endpoints needs a file\n");
                return 2;
            }
            qm::replace_build_endpoints(endpoints_from_file(argv[i + 1]));
        }
    }
    static FakePorts ports;
    app_handle() = std::make_shared<qm::Application>(
        qm::Application::Ports {.events = &ports, .window = &ports, .opener = &desktop(), .file_dialogs = &desktop()},
        std::vector<std::string>(argv, argv + argc));

    tcp::acceptor acceptor(io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(io(), accept_loop(std::move(acceptor)), asio::detached);
    std::thread io_thread([] {
        auto guard = asio::make_work_guard(io());
        io().run();
    });
    io_thread.detach();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    // The setup step runs from inside the loop, as the desktop framework does it.
    g_idle_add(
        [](gpointer) -> gboolean {
            if (auto result = qm::app::setup_app(app_handle()); !result) {
                std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                    qm::app_error_display(result.error()).c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);

    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    g_main_loop_run(loop);
    std::fflush(stdout);
    std::_Exit(0);
}
