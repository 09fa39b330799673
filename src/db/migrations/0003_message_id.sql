-- The Message-ID of every message: NULL until it is known, '' when the message has none.

ALTER TABLE message ADD COLUMN message_id TEXT;

CREATE INDEX message_message_id ON message (message_id);
