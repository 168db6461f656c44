#pragma once
// Host profile sent with a registration: processor, memory, disks, system,
// security modules, cloud, containers, monitoring agents, identifiers,
// addresses and sockets. Collected once per registration, never on ordinary
// runs. Every probe stands alone: one that fails or finds nothing leaves its
// key out and says nothing.

#include <string>

#include <nlohmann/json.hpp>

#include "agent/state.h"
#include "collect/collector.h"

// Bases of the instance-metadata requests (settings `cloud_metadata_url` and
// `gcp_metadata_url`); the request paths are fixed.
inline constexpr const char* kDefaultCloudMetadataURL = "http://169.254.169.254";
inline constexpr const char* kDefaultGcpMetadataURL = "http://metadata.google.internal";

// The profile as a JSON object; its members serialise in ascending key order.
// Values are texts, except the list-valued keys (arrays of texts).
nlohmann::json collectSystemProfile(AgentState& st);

// "aws", "gcp", "azure", "digitalocean", "ovh", or "" outside any cloud. The
// Google service counts only when it answers with status 200.
std::string detectCloudProvider(const CollectContext& st);

// Adds `instance_type` and `cloud_region` for `provider` when its metadata
// service gives them as texts of at most 256 bytes; any other value (a
// longer text, a number, an object, a reply nested too deep to parse, a
// Google reply whose status is not 200) leaves the key out.
void addCloudDetails(const CollectContext& st, const std::string& provider, nlohmann::json& profile);

// A profile value as the console shows it: a text as is, a number in its
// shortest decimal form, a list as "[a b]", an absent value as "<nil>".
std::string profileValueText(const nlohmann::json* value);
