#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "ports/desktop.hpp"
#include "tasks/client.hpp"
#include "tasks/deps.hpp"
#include "tasks/upload_source.hpp"

// Attaching a file to a task: the content is announced with its SHA-256, then sent in the chunks
// the server does not hold yet, each with retries, and the session completed or abandoned.
namespace qm::tasks {

struct UploadSession {
    std::string upload_id;
    std::uint64_t chunk_size = 0;
    std::uint64_t chunk_count = 0;
    std::vector<std::uint64_t> received;
    bool operator==(const UploadSession&) const = default;
};

// An object with upload_id, chunk_size, chunk_count and received (other keys ignored), or an array
// of these four values; else the reader's error text.
std::expected<UploadSession, std::string> parse_upload_session(const nlohmann::json& value);

// "tasks-upload-progress" {"id", "sent", "total"} to every web view; a failure is ignored.
void emit_upload_progress(ports::EventSink* events, std::string_view progress_id, std::uint64_t sent, std::uint64_t total);

// The name a local file is uploaded under: its last normal component (trailing "/" and "."
// skipped, ill-formed UTF-8 replaced); "file" when the path ends in "..", is the root or is empty.
std::string upload_file_name(std::string_view path);
// The raw bytes of that component; none where the name is "file".
std::optional<std::string_view> last_component(std::string_view path);

// The MIME type for an uploaded name by the text after its last "." (not a leading one, and
// valid UTF-8), else "application/octet-stream".
std::string upload_content_type(std::string_view file_name);

// The length of chunk `number`; 0 at or beyond the end, also when its offset does not fit 64 bits.
std::uint64_t chunk_length(std::uint64_t number, std::uint64_t chunk_size, std::uint64_t size);

// The waits between attempts of a chunk.
class Pauses {
public:
    virtual ~Pauses() = default;
    virtual async::Awaitable<void> pause(std::chrono::seconds duration) = 0;
};

struct UploadPorts {
    ports::EventSink* events = nullptr;
    // Null: the runtime's timer.
    Pauses* pauses = nullptr;
    // The mail cache, for an e-mail attachment.
    std::optional<db::Pool> pool;
};

// The deciding answer of the upload, or the error that ended it.
async::Awaitable<Result<ApiResponse>> tasks_upload_attachment(
    std::string task_id, UploadSource source, std::string progress_id, TasksDeps deps, UploadPorts ports);

} // namespace qm::tasks
