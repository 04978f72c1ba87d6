-- How long the claim or renewal that issued a lease's token made it last,
-- kept with the lease: a waiting worker keeps its lease alive at that
-- length. The leases held before have it beside their token in the
-- payload of the claim's or renewal's event message.
ALTER TABLE leases ADD COLUMN lease_seconds INTEGER;

UPDATE leases SET lease_seconds = (
  SELECT json_extract(m.payload_json, '$.lease_seconds') FROM messages m
  WHERE m.thread_id = leases.thread_id AND m.kind = 'event'
    AND CASE WHEN json_valid(m.payload_json) THEN json_extract(m.payload_json, '$.lease_token') END = leases.lease_token
  LIMIT 1);
