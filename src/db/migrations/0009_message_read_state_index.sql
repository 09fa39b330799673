-- The read state of a folder's messages in UID order, from the index alone. Every sync compares
-- the cached read states of all of a folder's cached messages with the server's; read through the
-- table, that is one row lookup per message, each on a page of its own among the bodies, and
-- thousands of them map most of the file into memory.

CREATE INDEX message_read_state ON message (account, mailbox, uid, unread);
