-- Alerts: the tenants' rules and their changes to the built-in ones,
-- silences, the state of every pending and firing alert and its history,
-- the lease that lets one instance evaluate, the notifications to deliver
-- and the targets they go to. Times are the database's clock, the one
-- every instance shares.

-- A built-in rule's threshold and "for" as a tenant changed them (the
-- defaults are the program's).
CREATE TABLE alert_thresholds (
  tenant_email  text NOT NULL REFERENCES tenants (email) ON DELETE CASCADE,
  alertname     text NOT NULL,
  threshold     float8 NOT NULL,
  for_s         integer NOT NULL CHECK (for_s >= 0),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (tenant_email, alertname)
);

CREATE TABLE alert_rules (
  rule_id       bigserial PRIMARY KEY,
  tenant_email  text NOT NULL REFERENCES tenants (email) ON DELETE CASCADE,
  metric        text NOT NULL,
  field         text NOT NULL,
  labels        jsonb NOT NULL DEFAULT '{}',
  op            text NOT NULL CHECK (op IN ('>', '>=', '<', '<=', '==', '!=')),
  threshold     float8 NOT NULL,
  for_s         integer NOT NULL CHECK (for_s >= 0),
  severity      text NOT NULL CHECK (severity IN ('critical', 'warning', 'info')),
  server_id     text REFERENCES servers (server_id) ON DELETE CASCADE,  -- NULL: every server of the tenant
  created_at    timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX alert_rules_by_tenant ON alert_rules (tenant_email);

-- A silence starts at once; a mute window (maintenance) later.
CREATE TABLE alert_silences (
  silence_id    bigserial PRIMARY KEY,
  tenant_email  text NOT NULL REFERENCES tenants (email) ON DELETE CASCADE,
  server_id     text NOT NULL REFERENCES servers (server_id) ON DELETE CASCADE,
  starts_at     timestamptz NOT NULL,
  ends_at       timestamptz NOT NULL,
  comment       text NOT NULL,
  created_by    text NOT NULL,
  created_at    timestamptz NOT NULL DEFAULT now(),
  CHECK (ends_at > starts_at)
);
CREATE INDEX alert_silences_live ON alert_silences (ends_at);

-- Every pending and firing alert: one row per server and alert key (the
-- rule and the labels of the series it holds for).
CREATE TABLE alert_state (
  server_id     text NOT NULL REFERENCES servers (server_id) ON DELETE CASCADE,
  alert_key     text NOT NULL,
  tenant_email  text NOT NULL,
  alertname     text NOT NULL,
  severity      text NOT NULL,
  labels        jsonb NOT NULL,
  state         text NOT NULL CHECK (state IN ('pending', 'firing')),
  active_since  timestamptz NOT NULL,
  firing_since  timestamptz,
  value         float8 NOT NULL DEFAULT 0,
  notified      boolean NOT NULL DEFAULT false,
  PRIMARY KEY (server_id, alert_key)
);

-- Alerts that fired, kept alert_retention_days after they resolved.
CREATE TABLE alert_history (
  history_id    bigserial PRIMARY KEY,
  server_id     text NOT NULL REFERENCES servers (server_id) ON DELETE CASCADE,
  alert_key     text NOT NULL,
  tenant_email  text NOT NULL,
  alertname     text NOT NULL,
  severity      text NOT NULL,
  labels        jsonb NOT NULL,
  started_at    timestamptz NOT NULL,
  resolved_at   timestamptz
);
CREATE INDEX alert_history_open ON alert_history (server_id, alert_key) WHERE resolved_at IS NULL;
CREATE INDEX alert_history_by_tenant ON alert_history (tenant_email, started_at DESC);

-- What a rule remembers between rounds: a counter's last value and time
-- (rates), a timeline and when it rose, when a backup last read ok.
CREATE TABLE alert_memory (
  server_id     text NOT NULL REFERENCES servers (server_id) ON DELETE CASCADE,
  memory_key    text NOT NULL,
  ts            float8 NOT NULL,
  value         float8 NOT NULL,
  extra         float8 NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, memory_key)
);

-- The one instance that evaluates, until expires_at unless it renews.
CREATE TABLE alert_lease (
  one           boolean PRIMARY KEY DEFAULT true CHECK (one),
  holder        text NOT NULL,
  expires_at    timestamptz NOT NULL,
  resent_at     timestamptz  -- firing alerts last re-sent to Alertmanager
);

-- Where a tenant's notifications go. A webhook's signing secret is kept
-- sealed under the envelope key: signing needs the secret itself, so it
-- cannot be kept as a digest, and a copy of the database alone does not
-- give it away.
CREATE TABLE notify_targets (
  target_id     bigserial PRIMARY KEY,
  tenant_email  text NOT NULL REFERENCES tenants (email) ON DELETE CASCADE,
  kind          text NOT NULL CHECK (kind IN ('webhook', 'email')),
  target        text NOT NULL,
  secret_sealed bytea,
  created_at    timestamptz NOT NULL DEFAULT now(),
  UNIQUE (tenant_email, kind, target)
);

-- Notifications, queued in the transaction that changes the alerts' state,
-- so a round's notifications are all queued or none; each is delivered by
-- the one instance that holds its row.
CREATE TABLE alert_outbox (
  outbox_id     bigserial PRIMARY KEY,
  channel       text NOT NULL CHECK (channel IN ('alertmanager', 'webhook', 'email')),
  tenant_email  text,         -- NULL for Alertmanager (the operator's)
  target_id     bigint,       -- the notify target; NULL for Alertmanager
  target        text NOT NULL,
  body          text NOT NULL,
  created_at    timestamptz NOT NULL DEFAULT now(),
  attempts      integer NOT NULL DEFAULT 0,
  next_attempt  timestamptz NOT NULL DEFAULT now(),
  sent_at       timestamptz,
  given_up_at   timestamptz,
  last_error    text
);
CREATE INDEX alert_outbox_due ON alert_outbox (next_attempt) WHERE sent_at IS NULL AND given_up_at IS NULL;
CREATE INDEX alert_outbox_by_time ON alert_outbox (created_at);
-- Each target's pending notifications in the order they were queued.
CREATE INDEX alert_outbox_pending_by_target ON alert_outbox (channel, target, outbox_id)
  WHERE sent_at IS NULL AND given_up_at IS NULL;
