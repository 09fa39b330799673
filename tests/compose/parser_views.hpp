#pragma once

// What two independent MIME parsers read in composed bytes: Python's email package (through
// tests/support/python-mail-view) and GMime.

#include <functional>
#include <spawn.h>
#include <strings.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include "message/gmime.hpp"

extern char** environ;

namespace qm::test {

// Python's view: {"defects", "parts": [{"content_type", "headers": [[name, value]],
// "names": {address header: [display name]}, "filename",
// "text" | "data_base64", "defects"}], "longest_line", "bare_cr", "bare_lf", "eight_bit"}.
inline nlohmann::json python_view(const std::string& bytes)
{
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = QM_PYTHON_MAIL_VIEW;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0)
        throw std::runtime_error("could not start python-mail-view");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The script reads all of its input before it writes, so writing first cannot deadlock.
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(in[1], bytes.data() + written, bytes.size() - written);
        if (n <= 0)
            throw std::runtime_error("writing to python-mail-view failed");
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("python-mail-view failed");
    return nlohmann::json::parse(text);
}

// Python's header names of one part, in order.
inline std::vector<std::string> header_names(const nlohmann::json& part)
{
    std::vector<std::string> names;
    for (const auto& header : part["headers"])
        names.push_back(header[0]);
    return names;
}

// The last value of a header in one part of Python's view, or "" when absent.
inline std::string header_value(const nlohmann::json& part, std::string_view name)
{
    std::string value;
    for (const auto& header : part["headers"])
        if (strcasecmp(header[0].get<std::string>().c_str(), std::string(name).c_str()) == 0)
            value = header[1];
    return value;
}

// GMime's view of the leaf parts: header names of the top level, then per leaf part its file name
// (or "") and decoded content.
struct GMimeView {
    std::vector<std::string> top_headers;
    std::string subject;
    std::string from;
    std::vector<std::pair<std::string, std::string>> leaves; // file name, decoded bytes
};

inline GMimeView gmime_view(const std::string& bytes)
{
    qm::message::ensure_gmime();
    GMimeView view;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message)
        throw std::runtime_error("GMime could not parse the message");
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i)
        view.top_headers.push_back(g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i)));
    if (const char* subject = g_mime_message_get_subject(message))
        view.subject = subject;
    if (InternetAddressList* from = g_mime_message_get_from(message)) {
        char* text = internet_address_list_to_string(from, nullptr, FALSE);
        view.from = text ? text : "";
        g_free(text);
    }
    std::function<void(GMimeObject*)> visit = [&](GMimeObject* object) {
        if (GMIME_IS_MULTIPART(object)) {
            for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
                visit(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
            return;
        }
        if (!GMIME_IS_PART(object))
            return;
        GMimePart* part = GMIME_PART(object);
        const char* name = g_mime_part_get_filename(part);
        GMimeStream* out = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), out);
        GByteArray* data = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        view.leaves.emplace_back(name ? name : "", std::string(reinterpret_cast<const char*>(data->data), data->len));
        g_object_unref(out);
    };
    visit(g_mime_message_get_mime_part(message));
    g_object_unref(message);
    return view;
}

} // namespace qm::test
