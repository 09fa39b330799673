-- Flag changes the user made that the server does not have yet, oldest first. A change is written
-- in the same transaction as the cache write it mirrors and removed once the server confirmed it,
-- so a crash or a quit in between loses nothing: the next start sends what is left.
--
-- whole_folder 0: one message, `uid`. whole_folder 1: every message of the folder up to `uid`
-- (every message when `uid` is NULL). `adds` is 1 to add the flag, 0 to remove it.

CREATE TABLE pending_change (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account TEXT NOT NULL,
    folder TEXT NOT NULL,
    whole_folder INTEGER NOT NULL,
    uid INTEGER,
    flag TEXT NOT NULL,
    adds INTEGER NOT NULL
);

CREATE INDEX pending_change_message ON pending_change (account, folder, uid);

-- A folder whose cached copy goes (the account removed, the folder gone from the server, its
-- UIDs renumbered) takes its pending changes with it: their UIDs no longer name those messages.
CREATE TRIGGER pending_change_mailbox_delete AFTER DELETE ON mailbox
BEGIN
    DELETE FROM pending_change WHERE account = old.account AND folder = old.name;
END;
