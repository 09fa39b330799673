-- Several accounts: every table gains the owning account's e-mail address. SQLite cannot change a
-- primary key in place, so the tables are rebuilt. Carried-over rows get the account '' and are
-- handed to the first configured account when the cache is opened.

CREATE TABLE mailbox_v2 (
    account TEXT NOT NULL,
    name TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    PRIMARY KEY (account, name)
);

-- The small columns come first and the big ones last: reading a column stored after a large
-- value makes SQLite walk that value's overflow pages.
CREATE TABLE message_v2 (
    account TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER NOT NULL,
    from_name TEXT,
    from_address TEXT,
    to_display TEXT,
    subject TEXT,
    date INTEGER,
    size INTEGER NOT NULL,
    unread INTEGER NOT NULL,
    message_id TEXT,
    search_head TEXT NOT NULL DEFAULT '',
    search_body TEXT NOT NULL DEFAULT '',
    raw BLOB,
    PRIMARY KEY (account, mailbox, uid),
    FOREIGN KEY (account, mailbox) REFERENCES mailbox_v2 (account, name)
        ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE folder_v2 (
    account TEXT NOT NULL,
    name TEXT NOT NULL,
    display TEXT NOT NULL,
    role TEXT,
    depth INTEGER NOT NULL,
    sort INTEGER NOT NULL,
    PRIMARY KEY (account, name)
);

INSERT INTO mailbox_v2 (account, name, uid_validity)
SELECT '', name, uid_validity FROM mailbox;

INSERT INTO message_v2 (account, mailbox, uid, from_name, from_address, to_display, subject, date,
                        size, unread, message_id, search_head, search_body, raw)
SELECT '', mailbox, uid, from_name, from_address, to_display, subject, date,
       size, unread, message_id, search_head, search_body, raw
FROM message;

INSERT INTO folder_v2 (account, name, display, role, depth, sort)
SELECT '', name, display, role, depth, sort FROM folder;

-- Children first: dropping mailbox while the old message still refers to it would delete the old
-- messages one by one for nothing.
DROP TABLE message;
DROP TABLE mailbox;
DROP TABLE folder;

-- The first rename also rewrites the foreign key of message_v2.
ALTER TABLE mailbox_v2 RENAME TO mailbox;
ALTER TABLE message_v2 RENAME TO message;
ALTER TABLE folder_v2 RENAME TO folder;

CREATE INDEX message_message_id ON message (message_id);

-- Messages whose body has not been downloaded yet, and those whose Message-ID is not known yet:
-- the body prefetch and the Message-ID backfill look for these.
CREATE INDEX message_body_missing ON message (account, mailbox, uid) WHERE raw IS NULL;
CREATE INDEX message_id_unknown ON message (account, mailbox, uid) WHERE message_id IS NULL;

-- Unread messages per folder, kept by the triggers below on every insert, delete and update of
-- message (cascades included), so the folder list never has to scan the messages.
CREATE TABLE mailbox_unread (
    account TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    unread INTEGER NOT NULL,
    PRIMARY KEY (account, mailbox)
) WITHOUT ROWID;

INSERT INTO mailbox_unread (account, mailbox, unread)
SELECT account, mailbox, SUM(unread) FROM message GROUP BY account, mailbox;

CREATE TRIGGER message_unread_insert AFTER INSERT ON message
WHEN NEW.unread <> 0
BEGIN
    INSERT INTO mailbox_unread (account, mailbox, unread)
    VALUES (NEW.account, NEW.mailbox, NEW.unread)
    ON CONFLICT (account, mailbox) DO UPDATE SET unread = unread + excluded.unread;
END;

CREATE TRIGGER message_unread_delete AFTER DELETE ON message
WHEN OLD.unread <> 0
BEGIN
    UPDATE mailbox_unread SET unread = unread - OLD.unread
    WHERE account = OLD.account AND mailbox = OLD.mailbox;
END;

CREATE TRIGGER message_unread_update AFTER UPDATE OF account, mailbox, unread ON message
WHEN OLD.unread IS NOT NEW.unread OR OLD.account IS NOT NEW.account OR OLD.mailbox IS NOT NEW.mailbox
BEGIN
    UPDATE mailbox_unread SET unread = unread - OLD.unread
    WHERE account = OLD.account AND mailbox = OLD.mailbox;
    INSERT INTO mailbox_unread (account, mailbox, unread)
    VALUES (NEW.account, NEW.mailbox, NEW.unread)
    ON CONFLICT (account, mailbox) DO UPDATE SET unread = unread + excluded.unread;
END;

CREATE TRIGGER mailbox_unread_drop AFTER DELETE ON mailbox
BEGIN
    DELETE FROM mailbox_unread WHERE account = OLD.account AND mailbox = OLD.name;
END;
