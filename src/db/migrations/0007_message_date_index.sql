-- Messages in date order. A search for words that most messages hold walks it newest first and
-- stops at the result limit, instead of checking and sorting every message that holds them.

CREATE INDEX message_date ON message (date);
