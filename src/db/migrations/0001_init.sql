-- A local cache of the IMAP server. Safe to delete: everything in it is synchronised again.

CREATE TABLE mailbox (
    name TEXT PRIMARY KEY,
    uid_validity INTEGER NOT NULL
);

CREATE TABLE message (
    mailbox TEXT NOT NULL REFERENCES mailbox (name) ON DELETE CASCADE,
    uid INTEGER NOT NULL,
    from_name TEXT,
    from_address TEXT,
    subject TEXT,
    date INTEGER,
    size INTEGER NOT NULL,
    unread INTEGER NOT NULL,
    raw BLOB,
    PRIMARY KEY (mailbox, uid)
);
