-- A trigram index over the search texts, so that a search word of three characters or more is
-- looked up instead of scanned for. It reads its text from message (external content) and is
-- kept in step by the triggers below; a change of unread or message_id never touches it.
-- Case-sensitive: the search columns and the words are lower-cased already, so matching trigrams
-- give exactly the rows that LIKE finds.

CREATE VIRTUAL TABLE message_search USING fts5(
    search_head, search_body,
    content = 'message', content_rowid = 'rowid',
    tokenize = 'trigram case_sensitive 1'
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
