-- The trigram index again, without the position of each trigram (detail = column): many times
-- smaller, and about half the cost of keeping in step. It cannot match phrases any more, so a
-- search word is looked up as the AND of its trigrams and then checked against the row itself.

DROP TRIGGER message_search_insert;
DROP TRIGGER message_search_delete;
DROP TRIGGER message_search_update;
DROP TABLE message_search;

CREATE VIRTUAL TABLE message_search USING fts5(
    search_head, search_body,
    content = 'message', content_rowid = 'rowid',
    tokenize = 'trigram case_sensitive 1',
    detail = column
);

INSERT INTO message_search (message_search) VALUES ('rebuild');

CREATE TRIGGER message_search_insert AFTER INSERT ON message
BEGIN
    INSERT INTO message_search (rowid, search_head, search_body)
    VALUES (NEW.rowid, NEW.search_head, NEW.search_body);
END;

CREATE TRIGGER message_search_delete AFTER DELETE ON message
BEGIN
    INSERT INTO message_search (message_search, rowid, search_head, search_body)
    VALUES ('delete', OLD.rowid, OLD.search_head, OLD.search_body);
END;

CREATE TRIGGER message_search_update AFTER UPDATE OF search_head, search_body ON message
BEGIN
    INSERT INTO message_search (message_search, rowid, search_head, search_body)
    VALUES ('delete', OLD.rowid, OLD.search_head, OLD.search_body);
    INSERT INTO message_search (rowid, search_head, search_body)
    VALUES (NEW.rowid, NEW.search_head, NEW.search_body);
END;
