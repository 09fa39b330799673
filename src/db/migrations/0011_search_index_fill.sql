-- The search index is filled in the background when a migration replaces it (index_fill holds
-- the rows not indexed yet). The triggers leave such rows to the fill, which reads their text as
-- it is when it gets there: deleting a row's text from the index before it was ever added would
-- corrupt the index, and adding it early would add it twice.

DROP TRIGGER message_search_insert;
DROP TRIGGER message_search_delete;
DROP TRIGGER message_search_update;

CREATE TRIGGER message_search_insert AFTER INSERT ON message
WHEN NOT EXISTS (SELECT 1 FROM index_fill
                 WHERE name = 'message_search' AND NEW.rowid > done_rowid AND NEW.rowid <= end_rowid)
BEGIN
    INSERT INTO message_search (rowid, search_head, search_body)
    VALUES (NEW.rowid, NEW.search_head, NEW.search_body);
END;

CREATE TRIGGER message_search_delete AFTER DELETE ON message
WHEN NOT EXISTS (SELECT 1 FROM index_fill
                 WHERE name = 'message_search' AND OLD.rowid > done_rowid AND OLD.rowid <= end_rowid)
BEGIN
    INSERT INTO message_search (message_search, rowid, search_head, search_body)
    VALUES ('delete', OLD.rowid, OLD.search_head, OLD.search_body);
END;

CREATE TRIGGER message_search_update AFTER UPDATE OF search_head, search_body ON message
WHEN NOT EXISTS (SELECT 1 FROM index_fill
                 WHERE name = 'message_search' AND OLD.rowid > done_rowid AND OLD.rowid <= end_rowid)
BEGIN
    INSERT INTO message_search (message_search, rowid, search_head, search_body)
    VALUES ('delete', OLD.rowid, OLD.search_head, OLD.search_body);
    INSERT INTO message_search (rowid, search_head, search_body)
    VALUES (NEW.rowid, NEW.search_head, NEW.search_body);
END;
