-- The server's folder list, and search text for every cached message.

CREATE TABLE folder (
    name TEXT PRIMARY KEY,
    display TEXT NOT NULL,
    role TEXT,
    depth INTEGER NOT NULL,
    sort INTEGER NOT NULL
);

ALTER TABLE message ADD COLUMN to_display TEXT;
ALTER TABLE message ADD COLUMN search_head TEXT NOT NULL DEFAULT '';
ALTER TABLE message ADD COLUMN search_body TEXT NOT NULL DEFAULT '';

-- Cached rows have none of the new values; the next synchronisation rebuilds them
-- (the messages go with their mailboxes).
DELETE FROM mailbox;
