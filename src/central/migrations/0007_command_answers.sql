-- What became of a command after its delivery: when its answer arrived, or
-- when the service stopped waiting for one. A command that went unanswered
-- is queued once more as a new command that names the one it repeats.
ALTER TABLE commands
  ADD COLUMN answered_at timestamptz,
  ADD COLUMN expired_at timestamptz,
  ADD COLUMN requeue_of bigint;

-- The minutes of a frequency as agents name them ("01m", "2h", "1d", in
-- either case), as the pages read them; NULL for any other text ("all").
CREATE FUNCTION frequency_minutes(freq text) RETURNS numeric
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE lower(right(freq, 1)) WHEN 'm' THEN n WHEN 'h' THEN n * 60 WHEN 'd' THEN n * 1440 END
  FROM (SELECT CASE WHEN left(freq, -1) ~ '^[0-9]+(\.[0-9]+)?$' THEN left(freq, -1)::numeric END AS n) x
  WHERE n > 0
$$;

-- When the answer to a command delivered at `delivered` arrived, NULL while
-- none has: a PostgreSQL profile answers "profile", a registration of the
-- server "reregister", and the server's next payload every other command
-- (an "update" is installed for the next run, but the run that took it goes
-- on and reports). "suspend" has no answer: the run that takes it sends
-- nothing.
CREATE FUNCTION command_answered_at(sid text, word text, delivered timestamptz) RETURNS timestamptz
LANGUAGE sql STABLE AS $$
  SELECT CASE
    WHEN delivered IS NULL OR word = 'suspend' THEN NULL
    WHEN word = 'profile' THEN
      (SELECT min(received_at) FROM pg_profiles WHERE server_id = sid AND received_at >= delivered)
    WHEN word = 'reregister' THEN
      (SELECT registered_at FROM servers WHERE server_id = sid AND registered_at >= delivered)
    ELSE
      (SELECT min(received_at) FROM payload_acks WHERE server_id = sid AND received_at >= delivered)
  END
$$;

-- Commands delivered before the service watched for answers are settled
-- now: answered when their answer is there, otherwise lost (not repeated).
UPDATE commands SET answered_at = command_answered_at(server_id, word, delivered_at)
WHERE delivered_at IS NOT NULL;
UPDATE commands SET expired_at = now()
WHERE delivered_at IS NOT NULL AND answered_at IS NULL AND word <> 'suspend';

-- The commands the upkeep waits on.
CREATE INDEX commands_awaiting_answer ON commands (delivered_at)
WHERE delivered_at IS NOT NULL AND answered_at IS NULL AND expired_at IS NULL AND word <> 'suspend';
