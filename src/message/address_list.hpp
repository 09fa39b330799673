#pragma once

#include <optional>
#include <string_view>

#include "core/gobject_ptr.hpp"

typedef struct _GMimeParserOptions GMimeParserOptions;
typedef struct _InternetAddress InternetAddress;
typedef struct _InternetAddressList InternetAddressList;

namespace qm::message {

// An address header's raw value read by GMime, except that an address written as a display name
// and an empty "<>" (bounces: "Mail System <>") is kept as a mailbox without an e-mail; GMime
// would drop it, and a list of only such addresses would give no list at all. Null when nothing
// in the value reads as an address. `options` may be null for GMime's defaults.
GObjectPtr<InternetAddressList> parse_address_list(GMimeParserOptions* options, std::string_view raw);

// The display name of an address from parse_address_list; none when it has none or it is empty.
std::optional<std::string_view> address_name(InternetAddress* address);

// The e-mail of a mailbox from parse_address_list; none for a group, an empty e-mail and the
// empty "<>".
std::optional<std::string_view> address_email(InternetAddress* address);

// Whether a mailbox names anyone: it has a display name or an e-mail. A bare "<>" does not.
bool names_anyone(InternetAddress* address);

} // namespace qm::message
