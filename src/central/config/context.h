#pragma once
// What every request and the upkeep may read: the settings and the envelope
// key. The service keeps no other state; the database holds the rest.

#include "central/config/settings.h"
#include "protocol/envelope.h"

struct ServiceContext {
  CentralSettings settings;
  EnvelopeKey key{};
};
