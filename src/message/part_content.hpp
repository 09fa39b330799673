#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _GMimeHeader GMimeHeader;
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeStream GMimeStream;

namespace qm::message {

// Whether the part's last Content-Type header does not read as "type/subtype" (RFC 2045 §5.1),
// as "Content-Type: text" does; such a part is text/plain; charset=us-ascii (RFC 2045 §5.2).
bool has_unreadable_content_type(GMimeObject* part);

// The lower-cased "type/subtype" of a part, as GMime reads its (last) Content-Type header, or
// text/plain for an unreadable one; without the header GMime supplies the defaults (text/plain,
// message/rfc822 in a multipart/digest).
std::string mime_type_of(GMimeObject* part);

// The last header of that name (ASCII case-insensitive), or nullptr; GMime's own look-up gives
// the first (transfer none).
GMimeHeader* last_header(GMimeObject* object, const char* name);

// The bytes of a memory stream between its bounds, read in place; none for any other stream.
// (A parsed message's part contents are such streams.)
std::optional<std::string_view> stream_memory(GMimeStream* stream);

// The content of a leaf part with its transfer encoding (base64, quoted-printable, uuencode)
// removed; empty for a multipart or an attached message.
std::string part_bytes(GMimeObject* part);

// The content of a leaf part as well-formed UTF-8: transfer encoding removed, then decoded from
// its charset parameter (see decode_to_utf8); empty for a multipart or an attached message.
std::string part_text(GMimeObject* part);

} // namespace qm::message
