-- How long the claim or renewal that issued a lease's token made it last,
-- kept with the lease: a waiting worker keeps its lease alive at that
-- length. The leases held before have it beside their token in the
-- payload of the claim's or renewal's event message.
ALTER TABLE leases ADD COLUMN lease_seconds BIGINT;

UPDATE leases SET lease_seconds = floor((event.payload ->> 'lease_seconds')::numeric)::bigint
FROM (SELECT m.thread_id, m.payload_json::jsonb AS payload FROM messages m
      WHERE m.kind = 'event' AND json_valid(m.payload_json)) AS event
WHERE event.thread_id = leases.thread_id AND jsonb_typeof(event.payload) = 'object'
  AND event.payload ->> 'lease_token' = leases.lease_token
  AND jsonb_typeof(event.payload -> 'lease_seconds') = 'number';

-- With the attempts' remotes and the leases' lengths in columns, no
-- statement reads a payload: the imitations of SQLite's JSON functions go.
DROP FUNCTION IF EXISTS json_extract(TEXT, TEXT);
DROP FUNCTION IF EXISTS json_valid(TEXT);
