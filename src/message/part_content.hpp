#pragma once

#include <string>

typedef struct _GMimeObject GMimeObject;

namespace qm::message {

// The lower-cased "type/subtype" of a part, as GMime reads its (last) Content-Type header;
// GMime supplies the RFC 2045 defaults when the header is missing or unusable.
std::string mime_type_of(GMimeObject* part);

// The content of a leaf part with its transfer encoding (base64, quoted-printable, uuencode)
// removed; empty for a multipart or an attached message.
std::string part_bytes(GMimeObject* part);

// The content of a leaf part as well-formed UTF-8: transfer encoding removed, then decoded from
// its charset parameter (see decode_to_utf8); empty for a multipart or an attached message.
std::string part_text(GMimeObject* part);

} // namespace qm::message
