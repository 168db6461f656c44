#pragma once
// Network figures: interface counters and one-second throughput from
// /proc/net/dev, TCP retransmissions, socket states, PostgreSQL port
// listeners and connections, listening ports.

#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "name|rxMbit|txMbit|rxPackets|txPackets" per eth/ens/wlan/bond interface
// present in both /proc/net/dev samples, or "no_interfaces".
Lines parseNetworkBandwidth(std::string_view first, std::string_view second);

// "name|rx=..|tx=.." per interface line, or "ERROR".
Lines parseNetworkStats(std::string_view dev_text);

// "name|rxPackets|txPackets" per eth/ens/wlan/bond interface, or "no_interfaces".
Lines parseNetworkErrors(std::string_view dev_text);

// "name|rx_drops=..|tx_drops=.." per interface with a drop, or "no_drops".
Lines parseNetworkDrops(std::string_view dev_text);

// RetransSegs of the Tcp block of /proc/net/snmp, "0" when absent.
std::string parseNetworkRetransmits(std::string_view snmp_text);

// "STATE|count" per state of `ss -ant` in first-seen order, or "no_tcp_connections".
Lines parseTCPStates(std::string_view ss_text);

// Number of lines containing both `port` and `state`.
int countSocketLines(std::string_view text, std::string_view port, std::string_view state);

[[nodiscard]] Result<Lines> collectNetworkBandwidth(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNetworkStats(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNetworkErrors(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNetworkDrops(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNetworkRetransmits(const CollectContext& st);
[[nodiscard]] Result<Lines> collectTCPStates(const CollectContext& st);
[[nodiscard]] Result<Lines> collectPortStatus(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNetworkConnections(const CollectContext& st);
[[nodiscard]] Result<Lines> collectListeningPorts(const CollectContext& st);
