-- The search index again, of pieces instead of trigrams: for every character of the search texts
-- that is not white space, the six characters that start there, fewer where white space or the
-- end comes first. A word shorter than a piece is found as the pieces that begin with it (at the
-- end of a text too, where the pieces are shorter); a longer word as its own pieces, which few
-- rows hold even when every row holds each of its trigrams. Rows only (detail = none): each row
-- found is checked against the words anyway. The tokenizer is the program's own: every
-- connection registers it.

DROP TRIGGER message_search_insert;
DROP TRIGGER message_search_delete;
DROP TRIGGER message_search_update;
DROP TABLE message_search;

CREATE VIRTUAL TABLE message_search USING fts5(
    search_head, search_body,
    content = 'message', content_rowid = 'rowid',
    tokenize = 'search_pieces',
    detail = none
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
