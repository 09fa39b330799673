#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace qm::db {

// One schema migration script, built into the program.
struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

// The scripts of src/db/migrations, in ascending version.
std::span<const Migration> builtin_migrations();

// Brings the database up to the last of `scripts` (ascending versions). Each missing script runs
// with its bookkeeping record in one transaction; a recorded one must match the script's SHA-384
// digest. Fails on an incomplete record or a recorded version unknown to `scripts`. The error
// text is the migration step's own, without the "cache migration: " prefix. A script's rebuild of
// a full-text index the background fill knows ("INSERT INTO t (t) VALUES ('rebuild');") is not
// run but left to that fill (see index_fill.hpp), whose table exists before any script runs. In a
// cache that holds messages, a script's drop of such an index and its creation of an index that
// only makes reads cheaper are left to deferred_schema_work the same way; what is left there from
// an earlier start is done before the next script runs.
Result<void> run_migrations(Connection& connection, std::span<const Migration> scripts);

// The SHA-384 digest of a script's exact bytes.
Bytes migration_digest(std::string_view sql);

} // namespace qm::db
