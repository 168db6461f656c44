/*
 * Builds a JSON description of the host from shell commands, host files, collectors and the
 * cloud's metadata service. collectSystemProfile runs the steps in turn, and each adds its keys to
 * the one profile object; a value that cannot be had usually leaves its key out instead of failing
 * the profile. detectCloudProvider must name the provider before addCloudDetails can choose which
 * addresses to ask. profileValueText turns single values of such a profile into text.
 */
#include "enroll/profile.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/os_common.h"
#include "metrics/os_disk.h"
#include "metrics/os_network.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Bounds each detection request. On a host where nothing answers, detectCloudProvider makes five
// of them in a row, so it can take about 10 s.
constexpr milliseconds kProbeLimit{2000};
constexpr milliseconds kDetailLimit{1000};

// Longest metadata value the profile takes, in bytes; metadata values are
// names such as a region or an instance type.
constexpr size_t kMaxMetadataValueBytes = 256;

// Deepest nesting of a metadata JSON reply that is parsed at all. The values
// taken sit at depth 1; a deeper document only costs stack and memory.
constexpr size_t kMaxMetadataJsonDepth = 16;

// The trimmed output of a shell command that succeeded and printed something.
std::optional<std::string> commandValue(const std::string& command) {
  // A failed command and one that prints nothing both give nullopt, so callers need no separate
  // test for either.
  Result<std::string> out = runCommand(command);
  if (!out) return std::nullopt;
  std::string value = trimSpace(*out);
  if (value.empty()) return std::nullopt;
  return value;
}

// The trimmed content of a readable, non-empty host file.
std::optional<std::string> fileValue(const CollectContext& st, std::string_view path) {
  Result<std::string> text = readHostFile(st, path);
  if (!text) return std::nullopt;
  std::string value = trimSpace(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

bool hostPathExists(const CollectContext& st, std::string_view path) {
  return pathExists(hostPath(st, path));
}

// True when an executable file `name` lies in a directory of PATH.
bool onSearchPath(std::string_view name) {
  const char* path = getenv("PATH");
  if (!path) return false;
  // An empty entry in PATH stands for the current directory, as in a shell; without the "." the
  // candidate would lie in the root directory.
  for (const std::string& dir : splitString(path, ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Leaves the key out when there is no value, so a reader of the profile sees a missing member and
// not a null or an empty text.
void setIf(json& profile, const char* key, const std::optional<std::string>& value) {
  if (value) profile[key] = *value;
}

std::string baseURL(const CollectContext& st, const char* key, const char* fallback) {
  std::string base = st.settings.get(key, fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string cloudBase(const CollectContext& st) {
  return baseURL(st, "cloud_metadata_url", kDefaultCloudMetadataURL);
}

std::string gcpBase(const CollectContext& st) {
  return baseURL(st, "gcp_metadata_url", kDefaultGcpMetadataURL);
}

// Both services refuse requests that lack their header.
const HttpHeaders kGoogleHeaders = {{"Metadata-Flavor", "Google"}};
const HttpHeaders kAzureHeaders = {{"Metadata", "true"}};

// The body of a metadata request that completed in time, whatever its status.
std::optional<std::string> metadata(const std::string& url, const HttpHeaders& headers,
                                    milliseconds limit) {
  Result<std::string> body = httpGet(url, headers, limit);
  if (!body) return std::nullopt;
  return *body;
}

// The body of a metadata request that completed in time with status 200.
std::optional<std::string> metadataFound(const std::string& url, const HttpHeaders& headers,
                                         milliseconds limit) {
  Result<HttpReply> reply = httpRequest("GET", url, headers, "", limit);
  // The status is checked here, so callers need not tell an error page from a value. Callers of
  // metadata() must do that from the body.
  if (!reply || reply->status != 200) return std::nullopt;
  return std::move(reply->body);
}

// A value the profile may take from a metadata reply: a text of at most
// kMaxMetadataValueBytes bytes.
std::optional<std::string> boundedValue(std::optional<std::string> value) {
  // An overlong value is dropped, not shortened: 256 bytes pass, 257 give nullopt.
  if (!value || value->size() > kMaxMetadataValueBytes) return std::nullopt;
  return value;
}

// Member `key` of a metadata object when it is a text the profile may take.
std::optional<std::string> textMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return boundedValue(it->get<std::string>());
}

// The trimmed body when it is not empty.
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  std::string value = trimSpace(*body);
  if (value.empty()) return std::nullopt;
  return value;
}

// Google replies with a resource path: "projects/1/zones/us-central1-a" gives "us-central1-a".
// Text without a slash is returned whole.
std::string afterLastSlash(const std::string& s) {
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

void addDisk(const CollectContext& st, json& profile) {
  std::optional<std::string> first =
      commandValue("lsblk -ndo NAME,ROTA,SIZE,TYPE 2>/dev/null | grep disk | head -1");
  if (!first) return;
  std::vector<std::string> fields = splitFields(*first);
  // A line "sda 0 100G disk" splits into name, rotation flag, size and type, giving "ssd" and
  // "100G"; flag 1 gives "hdd". With fewer than three fields neither key is set.
  if (fields.size() >= 3) {
    profile["disk_type"] = fields[1] == "0" ? "ssd" : "hdd";
    profile["disk_size"] = fields[2];
  }
  // An NVMe device anywhere outranks what the first disk said.
  if (commandValue("ls " + shellHostPrefix(st) + "/dev/nvme* 2>/dev/null | head -1")) {
    profile["disk_type"] = "nvme";
  }
}

void addContainer(const CollectContext& st, json& profile) {
  std::string prefix = shellHostPrefix(st);
  // The checks go from docker to kubernetes to lxc and stop at the first match, so a pod that has
  // the docker marker file is reported as docker.
  if (hostPathExists(st, "/.dockerenv")) {
    profile["container"] = "docker";
    return;
  }
  // grep -c prints "0" when nothing matches, which is output all the same, so the text has to be
  // compared as well.
  auto counted = [](const std::optional<std::string>& v) { return v && *v != "0"; };
  if (counted(commandValue("cat " + prefix + "/proc/1/cgroup 2>/dev/null | grep -c 'kubepods'"))) {
    profile["container"] = "kubernetes";
    return;
  }
  // Entries in environ are separated by NUL bytes; tr puts each on its own line so that grep can
  // count them.
  if (counted(commandValue("cat " + prefix +
                           "/proc/1/environ 2>/dev/null | tr '\\0' '\\n' | grep -c 'container=lxc'"))) {
    profile["container"] = "lxc";
  }
}

void addMonitoringAgents(const CollectContext& st, json& profile) {
  json agents = json::array();
  if (onSearchPath("prometheus") || onSearchPath("node_exporter") ||
      commandValue("pgrep -x prometheus 2>/dev/null || pgrep -x node_exporter 2>/dev/null")) {
    agents.push_back("prometheus");
  }
  if (hostPathExists(st, "/opt/datadog-agent") || onSearchPath("datadog-agent")) {
    agents.push_back("datadog");
  }
  if (hostPathExists(st, "/etc/zabbix/zabbix_agentd.conf") || onSearchPath("zabbix_agentd") ||
      onSearchPath("zabbix_agent2")) {
    agents.push_back("zabbix");
  }
  // With no agent found the key is left out, not set to an empty list.
  if (!agents.empty()) profile["monitoring_agents"] = std::move(agents);
}

void addAddresses(json& profile) {
  std::optional<std::string> out = commandValue(
      "ip -4 addr show scope global | grep inet | awk '{print $2}' | cut -d/ -f1");
  if (!out) return;
  std::vector<std::string> addresses = splitFields(*out);
  if (addresses.empty()) return;
  // The first address is stored alone, and the full list, which includes it, is added only when
  // there are two or more.
  profile["ip_address"] = addresses.front();
  if (addresses.size() >= 2) profile["ip_addresses"] = addresses;
}

// A collector's lines as a list, when it succeeded with at least one.
void addCollectorList(AgentState& st, json& profile, const char* key,
                      Collector collector) {
  Result<Lines> lines = collector(st);
  // A collector that fails is treated like one without lines: the key stays out and the profile
  // goes on.
  if (lines && !lines->empty()) profile[key] = *lines;
}

}  // namespace

// The order of the probes decides the answer. Several providers serve the same base address, so
// each reply must show a mark of its own before it counts, and the first one that does wins.
std::string detectCloudProvider(const CollectContext& st) {
  std::string base = cloudBase(st);
  std::string ami_url = base + "/latest/meta-data/ami-id";
  auto looksLikeAmi = [](const std::optional<std::string>& body) {
    return body && startsWith(trimSpace(*body), "ami-");
  };
  if (looksLikeAmi(metadata(ami_url, {}, kProbeLimit))) {
    // An "ami-" id alone does not settle it, since other services can answer that path too. Only
    // an identity document with an accountId makes it "aws"; otherwise the search goes on and the
    // id is asked for again at the end.
    auto doc = metadata(base + "/latest/dynamic/instance-identity/document", {}, kProbeLimit);
    if (doc && doc->find("accountId") != std::string::npos) return "aws";
  }
  auto google = metadataFound(gcpBase(st) + "/computeMetadata/v1/", kGoogleHeaders, kProbeLimit);
  // Status 200 is not enough here: an empty body or one that contains "404" is also turned down.
  if (google && !trimSpace(*google).empty() && google->find("404") == std::string::npos) {
    return "gcp";
  }
  auto azure =
      metadata(base + "/metadata/instance?api-version=2021-02-01", kAzureHeaders, kProbeLimit);
  if (azure && azure->find("vmId") != std::string::npos) return "azure";
  auto droplet = nonEmptyTrimmed(metadata(base + "/metadata/v1/id", {}, kProbeLimit));
  // metadata() passes error pages through, so a body of "404" or one with "html" in it is not
  // taken for a droplet id.
  if (droplet && *droplet != "404" && droplet->find("html") == std::string::npos) {
    return "digitalocean";
  }
  // An AWS-style service that did not prove to be AWS above.
  if (looksLikeAmi(metadata(ami_url, {}, kProbeLimit))) return "ovh";
  // Empty text means no known provider; collectSystemProfile then sets no cloud keys.
  return "";
}

void addCloudDetails(const CollectContext& st, const std::string& provider, json& profile) {
  std::string base = cloudBase(st);
  if (provider == "aws") {
    auto awsValue = [&](const char* path) -> std::optional<std::string> {
      auto body = metadata(base + path, {}, kDetailLimit);
      auto value = nonEmptyTrimmed(body);
      // The status is not known here, so an XML error page is recognised by its declaration and
      // dropped.
      if (!value || body->find("<?xml") != std::string::npos) return std::nullopt;
      return boundedValue(value);
    };
    setIf(profile, "instance_type", awsValue("/latest/meta-data/instance-type"));
    setIf(profile, "cloud_region", awsValue("/latest/meta-data/placement/region"));
  } else if (provider == "gcp") {
    std::string gcp = gcpBase(st);
    auto gcpValue = [&](const char* path) -> std::optional<std::string> {
      auto value = nonEmptyTrimmed(metadataFound(gcp + path, kGoogleHeaders, kDetailLimit));
      if (!value) return std::nullopt;
      // The length limit applies to the last path segment, not to the full resource path, so a
      // long project name does not cost the value.
      return boundedValue(afterLastSlash(*value));
    };
    setIf(profile, "instance_type", gcpValue("/computeMetadata/v1/instance/machine-type"));
    setIf(profile, "cloud_region", gcpValue("/computeMetadata/v1/instance/zone"));
  } else if (provider == "azure") {
    auto body = nonEmptyTrimmed(
        metadata(base + "/metadata/instance/compute?api-version=2021-02-01", kAzureHeaders,
                 kDetailLimit));
    // The nesting is measured on the raw text before the parser runs, because the depth limit is
    // meant to spare the parser's own stack and memory.
    if (!body || !jsonNestingWithin(*body, kMaxMetadataJsonDepth)) return;
    json compute = json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (!compute.is_object()) return;
    setIf(profile, "instance_type", textMember(compute, "vmSize"));
    setIf(profile, "cloud_region", textMember(compute, "location"));
  } else if (provider == "digitalocean") {
    // Only the presence of a reply counts. Its text is not stored, and the type is the fixed word
    // "droplet".
    if (nonEmptyTrimmed(metadata(base + "/metadata/v1/interfaces/public/0/type", {}, kDetailLimit))) {
      profile["instance_type"] = "droplet";
    }
    setIf(profile, "cloud_region",
          boundedValue(nonEmptyTrimmed(metadata(base + "/metadata/v1/region", {}, kDetailLimit))));
  }
}

json collectSystemProfile(AgentState& st) {
  std::string prefix = shellHostPrefix(st);
  json profile = json::object();
  setIf(profile, "cpu_model",
        commandValue("lscpu 2>/dev/null | grep 'Model name' | head -1 | sed 's/.*: *//'"));
  setIf(profile, "cpu_cores", commandValue("nproc 2>/dev/null"));
  // MemTotal is given in units of 1024 bytes, so dividing twice by 1024 gives GiB: 16384000
  // becomes 15.625 and is stored as the text "15.6". swap_gb is worked out the same way.
  setIf(profile, "ram_gb",
        commandValue("awk '/MemTotal/ {printf \"%.1f\", $2/1024/1024}' " + prefix +
                     "/proc/meminfo 2>/dev/null"));
  addDisk(st, profile);
  setIf(profile, "filesystem", commandValue("df -T / 2>/dev/null | tail -1 | awk '{print $2}'"));
  setIf(profile, "swap_gb",
        commandValue("awk '/SwapTotal/ {printf \"%.1f\", $2/1024/1024}' " + prefix +
                     "/proc/meminfo 2>/dev/null"));
  setIf(profile, "kernel", commandValue("uname -r 2>/dev/null"));
  setIf(profile, "arch", commandValue("uname -m 2>/dev/null"));
  // Unlike the optional values, this key is set on every host, with "other" when the systemd
  // directory is missing.
  profile["init_system"] = hostPathExists(st, "/run/systemd/system") ? "systemd" : "other";
  // AppArmor is looked for only when getenforce printed nothing, so a profile holds at most one of
  // the two keys, even if SELinux is reported as disabled.
  if (auto selinux = commandValue("getenforce 2>/dev/null")) {
    profile["selinux"] = *selinux;
  } else if (hostPathExists(st, "/sys/kernel/security/apparmor")) {
    profile["apparmor"] = "active";
  }
  if (std::string provider = detectCloudProvider(st); !provider.empty()) {
    profile["cloud_provider"] = provider;
    addCloudDetails(st, provider, profile);
  }
  addContainer(st, profile);
  addMonitoringAgents(st, profile);
  setIf(profile, "machine_id", fileValue(st, "/etc/machine-id"));
  setIf(profile, "mac_address",
        commandValue("ip link show | grep -A1 'state UP' | grep ether | head -1 | awk '{print $2}'"));
  addAddresses(profile);
  setIf(profile, "bios_uuid", fileValue(st, "/sys/class/dmi/id/product_uuid"));
  // The header line and the loop and nbd devices are filtered out first; awk then prints the
  // serial of the first device that has one and stops.
  setIf(profile, "disk_serial",
        commandValue("lsblk --nodeps -o NAME,SERIAL 2>/dev/null | grep -v NAME | grep -v loop | "
                     "grep -v nbd | awk '$2!=\"\" {print $2; exit}'"));
  setIf(profile, "virtualization", commandValue("systemd-detect-virt 2>/dev/null"));
  // The first number in uptime is seconds since boot: 216000 / 86400 gives "2.5".
  setIf(profile, "uptime_days",
        commandValue("awk '{printf \"%.1f\", $1/86400}' " + prefix + "/proc/uptime 2>/dev/null"));
  setIf(profile, "timezone",
        commandValue("timedatectl show --property=Timezone --value 2>/dev/null"));
  // The locale is that of the agent's own environment; an unset or empty LANG adds nothing.
  if (const char* lang = getenv("LANG"); lang && *lang) profile["locale"] = lang;
  addCollectorList(st, profile, "disks", collectDiskSpace);
  addCollectorList(st, profile, "listening_ports", collectListeningPorts);
  return profile;
}

std::string profileValueText(const json* value) {
  // A null pointer stands for a member that is missing, so callers can pass the outcome of a
  // lookup without a test. It prints the same as a JSON null.
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return fmt::format("{}", value->get<int64_t>());
  if (value->is_number_unsigned()) return fmt::format("{}", value->get<uint64_t>());
  if (value->is_number_float()) return fmt::format("{}", value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_array()) {
    std::string text = "[";
    for (size_t i = 0; i < value->size(); ++i) {
      if (i > 0) text += ' ';
      // Elements go through this same function, so nested lists keep their brackets and texts lose
      // their quotes: ["a", ["b", 1]] becomes "[a [b 1]]".
      text += profileValueText(&(*value)[i]);
    }
    return text + "]";
  }
  // What is left, such as an object, is written as compact JSON, where inner texts keep their
  // quotes.
  return value->dump();
}
