/*
 * Pins the profile JSON and the cloud detection against scripted hosts. The profile tests start
 * from the filled-in ProfileHost, then override or remove single tools and files and look at the
 * keys that change. The cloud tests serve metadata routes from a LoopbackServer and point the base
 * settings at it, so the provider is told by which paths answer and what they say. Overrides must
 * come before collectSystemProfile, which reads the host when called.
 */
#include "enroll/profile.h"

#include <gtest/gtest.h>

#include "enroll/loopback_http.h"
#include "enroll/profile_fixture.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

using nlohmann::json;

TEST(SystemProfile, VirtualMachineWithEveryProbeAnswering) {
  ProfileHost host;
  json profile = collectSystemProfile(host.st);
  // dump() writes keys in sorted order and the full text is compared, so an extra key fails too;
  // no cloud keys appear because the metadata port refuses. Some values are derived: 8388608 kB /
  // 1048576 = 8.0 for ram_gb, 172800 s / 86400 = 2.0 for uptime_days, and two LISTEN lines, with
  // the ss heading not counted, give "2_listening". disk_size is that of the first disk although
  // disk_type reflects the second, and the udev row is left out of disks.
  EXPECT_EQ(profile.dump(),
            R"({"arch":"x86_64","bios_uuid":"4c4c4544-0000-1000-8000-000000000001",)"
            R"("container":"kubernetes","cpu_cores":"4","cpu_model":"Test CPU @ 2.00GHz",)"
            R"("disk_serial":"SN123","disk_size":"100G","disk_type":"nvme",)"
            R"("disks":["Filesystem|Size|Used|Avail|Use%|Mounted","/dev/sda1|98G|40G|58G|41%|/"],)"
            R"("filesystem":"ext4","init_system":"systemd","ip_address":"10.0.0.5",)"
            R"("ip_addresses":["10.0.0.5","192.168.1.7"],"kernel":"6.1.0-test",)"
            R"("listening_ports":["2_listening"],"locale":"C.UTF-8",)"
            R"("mac_address":"52:54:00:12:34:56","machine_id":"0123456789abcdef0123456789abcdef",)"
            R"("monitoring_agents":["zabbix"],"ram_gb":"8.0","selinux":"Disabled","swap_gb":"2.0",)"
            R"("timezone":"America/Sao_Paulo","uptime_days":"2.0","virtualization":"kvm"})");
}

TEST(SystemProfile, BareHostWithoutOptionalTools) {
  ProfileHost host;
  host.tool("lsblk", "exit 127");  // not installed: NVMe devices alone say nothing
  host.tool("getenforce", "exit 127");
  host.tool("systemd-detect-virt", "echo none; exit 1");  // bare metal
  host.tool("zabbix_agent2", "");
  std::filesystem::remove(host.tools.path + "/zabbix_agent2");
  // One address and no answer to 'link show': ip_address stays, while ip_addresses and mac_address
  // go.
  host.tool("ip",
            "case \"$*\" in '-4 addr show scope global') printf '    inet 10.0.0.5/24 scope global "
            "eth0\\n' ;; esac");
  host.remove("/run/systemd");
  host.remove("/proc/1/cgroup");
  host.remove("/sys/class/dmi");
  json profile = collectSystemProfile(host.st);
  for (const char* absent : {"disk_type", "disk_size", "selinux", "virtualization", "ip_addresses",
                             "container", "monitoring_agents", "cloud_provider", "instance_type",
                             "cloud_region", "mac_address", "bios_uuid"}) {
    EXPECT_FALSE(profile.contains(absent)) << absent;
  }
  // getenforce fails here, and the fixture's /sys/kernel/security/apparmor directory is still
  // there to be found.
  EXPECT_EQ(profile["apparmor"], "active");
  EXPECT_EQ(profile["init_system"], "other");
  EXPECT_EQ(profile["ip_address"], "10.0.0.5");
}

TEST(SystemProfile, ContainerKinds) {
  {
    ProfileHost host;
    // The fixture's cgroup file still names kubepods, so this also shows that /.dockerenv wins
    // over it.
    host.file("/.dockerenv", "");
    EXPECT_EQ(collectSystemProfile(host.st)["container"], "docker");
  }
  {
    ProfileHost host;
    host.file("/proc/1/cgroup", "0::/init.scope\n");
    // Entries in environ end in NUL, so the length is given: 10 bytes for PATH=/bin and 14 for
    // container=lxc, each with its NUL. Without it the string would stop after PATH=/bin.
    host.file("/proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 24));
    EXPECT_EQ(collectSystemProfile(host.st)["container"], "lxc");
  }
}

TEST(SystemProfile, MonitoringAgentsInOrder) {
  ProfileHost host;
  // node_exporter is reported as prometheus, and the Datadog agent is found by its directory
  // alone; zabbix comes from the fixture's fake tool.
  host.tool("node_exporter", "exit 0");
  host.dir("/opt/datadog-agent");
  EXPECT_EQ(collectSystemProfile(host.st)["monitoring_agents"],
            json::array({"prometheus", "datadog", "zabbix"}));
}

TEST(SystemProfile, ValueTextForTheConsole) {
  // The outer braces become an object because each entry is a pair led by a string; {"p", "q"}
  // holds no pairs and becomes an array.
  json v = {{"s", "x"}, {"i", 4}, {"f", 1.5}, {"n", nullptr}, {"a", {"p", "q"}}};
  EXPECT_EQ(profileValueText(&v["s"]), "x");
  EXPECT_EQ(profileValueText(&v["i"]), "4");
  EXPECT_EQ(profileValueText(&v["f"]), "1.5");
  EXPECT_EQ(profileValueText(&v["a"]), "[p q]");
  EXPECT_EQ(profileValueText(&v["n"]), "<nil>");
  EXPECT_EQ(profileValueText(nullptr), "<nil>");
}

struct CloudCase {
  const char* name;
  std::map<std::string, LoopbackRoute> routes;
  const char* provider;
  json details;  // instance_type / cloud_region found
};

const std::string kAmi = "/latest/meta-data/ami-id";
const std::string kIdentity = "/latest/dynamic/instance-identity/document";
const std::string kGoogle = "/computeMetadata/v1/";
const std::string kAzure = "/metadata/instance?api-version=2021-02-01";
const std::string kAzureCompute = "/metadata/instance/compute?api-version=2021-02-01";
const std::map<std::string, std::string> kFlavor = {{"metadata-flavor", "Google"}};
const std::map<std::string, std::string> kAzureHeader = {{"metadata", "true"}};
const std::string kLongText(257, 'r');  // one byte over what the profile takes

// Paths a case does not list get the 404 page, so a short route list also tests missing answers.
// AWS and OVH both answer at the ami-id path; the accountId in the identity document tells them
// apart. Values are cut down before they are stored: "m5.large\n" gives m5.large, and
// projects/42/machineTypes/n1-standard-2 gives n1-standard-2.
std::vector<CloudCase> cloudCases() {
  // A 200 status alone is not enough: markup in the body rules out a detail, and for DigitalOcean
  // the provider itself. Unfit details are mostly dropped singly: a location of 3 is no text and
  // goes while vmSize stays, and 257 bytes are refused where 256 are taken.
  return {
      {"aws",
       {{kAmi, {200, "ami-0abc\n"}},
        {kIdentity, {200, R"({"accountId":"1234","region":"us-east-1"})"}},
        {"/latest/meta-data/instance-type", {200, "m5.large\n"}},
        {"/latest/meta-data/placement/region", {200, "us-east-1"}}},
       "aws",
       {{"instance_type", "m5.large"}, {"cloud_region", "us-east-1"}}},
      {"aws_error_page_detail",
       {{kAmi, {200, "ami-0abc"}},
        {kIdentity, {200, R"({"accountId":"1234"})"}},
        {"/latest/meta-data/instance-type",
         {200, "<?xml version=\"1.0\"?><Error>NotFound</Error>"}}},
       "aws",
       json::object()},
      {"gcp_zone_not_region",
       {{kGoogle, {200, "instance/\nproject/\n", kFlavor}},
        {kGoogle + "instance/machine-type", {200, "projects/42/machineTypes/n1-standard-2", kFlavor}},
        {kGoogle + "instance/zone", {200, "projects/42/zones/us-central1-a\n", kFlavor}}},
       "gcp",
       {{"instance_type", "n1-standard-2"}, {"cloud_region", "us-central1-a"}}},
      {"gcp_html_404_does_not_count",
       {{kGoogle, {404, "<html><body>Error 404 (Not Found)</body></html>"}}},
       "",
       json::object()},
      {"gcp_not_found_page_without_404_in_it",
       {{kGoogle, {404, "not found", kFlavor}}},
       "",
       json::object()},
      {"gcp_detail_not_found",
       {{kGoogle, {200, "instance/\n", kFlavor}},
        {kGoogle + "instance/machine-type", {404, "not found", kFlavor}},
        {kGoogle + "instance/zone", {200, "projects/42/zones/europe-west1-b", kFlavor}}},
       "gcp",
       {{"cloud_region", "europe-west1-b"}}},
      {"azure_takes_texts_only",
       {{kAzure, {200, R"({"compute":{"vmId":"9f1c"}})", kAzureHeader}},
        {kAzureCompute, {200, R"({"vmSize":"Standard_D2s_v3","location":3})", kAzureHeader}}},
       "azure",
       {{"instance_type", "Standard_D2s_v3"}}},
      {"azure_objects_and_long_texts_are_left_out",
       {{kAzure, {200, R"({"compute":{"vmId":"9f1c"}})", kAzureHeader}},
        {kAzureCompute,
         {200, json({{"vmSize", {{"name", "Standard_D2s_v3"}}}, {"location", kLongText}}).dump(),
          kAzureHeader}}},
       "azure",
       json::object()},
      {"azure_text_of_256_bytes_is_taken",
       {{kAzure, {200, R"({"compute":{"vmId":"9f1c"}})", kAzureHeader}},
        {kAzureCompute, {200, json({{"location", kLongText.substr(1)}}).dump(), kAzureHeader}}},
       "azure",
       {{"cloud_region", kLongText.substr(1)}}},
      // 200 kB nested 100 000 deep: refused before it is parsed, both keys left out.
      {"azure_deeply_nested_reply",
       {{kAzure, {200, R"({"compute":{"vmId":"9f1c"}})", kAzureHeader}},
        {kAzureCompute,
         {200,
          R"({"vmSize":)" + std::string(100000, '[') + std::string(100000, ']') +
              R"(,"location":"westeurope"})",
          kAzureHeader}}},
       "azure",
       json::object()},
      {"aws_long_detail_is_left_out",
       {{kAmi, {200, "ami-0abc"}},
        {kIdentity, {200, R"({"accountId":"1234"})"}},
        {"/latest/meta-data/instance-type", {200, kLongText}},
        {"/latest/meta-data/placement/region", {200, "us-east-1"}}},
       "aws",
       {{"cloud_region", "us-east-1"}}},
      {"digitalocean",
       {{"/metadata/v1/id", {200, "30512345\n"}},
        {"/metadata/v1/interfaces/public/0/type", {200, "public"}},
        {"/metadata/v1/region", {200, "nyc3\n"}}},
       "digitalocean",
       {{"instance_type", "droplet"}, {"cloud_region", "nyc3"}}},
      {"digitalocean_long_region_is_left_out",
       {{"/metadata/v1/id", {200, "30512345\n"}},
        {"/metadata/v1/interfaces/public/0/type", {200, "public"}},
        {"/metadata/v1/region", {200, kLongText}}},
       "digitalocean",
       {{"instance_type", "droplet"}}},
      {"digitalocean_html_page_does_not_count",
       {{"/metadata/v1/id", {200, "<html>nothing here</html>"}}},
       "",
       json::object()},
      {"ovh_is_aws_style_without_account",
       {{kAmi, {200, "ami-77"}}, {kIdentity, {200, R"({"instanceId":"i-1"})"}}},
       "ovh",
       json::object()},
      {"no_cloud", {}, "", json::object()},
  };
}

TEST(CloudProvider, EachProviderAndItsDetails) {
  for (const CloudCase& c : cloudCases()) {
    SCOPED_TRACE(c.name);
    LoopbackServer fake(c.routes);
    AgentState st;
    st.settings.values["cloud_metadata_url"] = fake.base();
    // The closing slash has to be absorbed: routes match exactly, so a request for
    // //computeMetadata/v1/ would get a 404 and the gcp cases would find no provider.
    st.settings.values["gcp_metadata_url"] = fake.base() + "/";
    std::string provider = detectCloudProvider(st);
    EXPECT_EQ(provider, c.provider);
    // Starts as an empty object because a default json is null, which does not equal {}; the exact
    // comparison below also catches unexpected keys.
    json details = json::object();
    if (!provider.empty()) addCloudDetails(st, provider, details);
    EXPECT_EQ(details, c.details);
  }
}

TEST(CloudProvider, SilentMetadataServiceGivesNoProvider) {
  SilentListener silent;
  AgentState st;
  // Both bases lead to the same listener, so no provider's probe can succeed, and the result is
  // the same empty text as for no cloud.
  st.settings.values["cloud_metadata_url"] = "http://" + silent.hostPort();
  st.settings.values["gcp_metadata_url"] = "http://" + silent.hostPort();
  EXPECT_EQ(detectCloudProvider(st), "");
}

TEST(CloudProvider, SilentDetailLeavesOnlyThatKeyOut) {
  LoopbackRoute hang;
  hang.hang = true;
  LoopbackServer fake({{kAmi, {200, "ami-1"}},
                       {kIdentity, {200, R"({"accountId":"1"})"}},
                       {"/latest/meta-data/instance-type", hang},
                       {"/latest/meta-data/placement/region", {200, "sa-east-1"}}});
  AgentState st;
  st.settings.values["cloud_metadata_url"] = fake.base();
  json details = json::object();
  addCloudDetails(st, "aws", details);
  // The region still arrives although the instance-type connection is never answered: a detail
  // that times out costs its own key, not the others.
  EXPECT_EQ(details, json({{"cloud_region", "sa-east-1"}}));
}

}  // namespace
