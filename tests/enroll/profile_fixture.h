#pragma once
// A fixture host for the host profile: a host-root tree, fake tools first on
// PATH, and both instance-metadata bases pointed at a loopback port that
// refuses, so no probe ever leaves the machine. The system's own programs
// come through a directory of links that leaves out the monitoring agents
// the profile looks for, so what this machine has installed never shows.

#include <filesystem>
#include <set>
#include <string>

#include "agent/state.h"
#include "fake_central.h"
#include "test_support.h"

struct ProfileHost {
  TempDir root;
  TempDir tools;
  TempDir system_bin;
  RefusingPort metadata;
  ScopedEnv path{"PATH", tools.path + ":" + system_bin.path};
  ScopedEnv lang{"LANG", "C.UTF-8"};
  AgentState st;

  ProfileHost() {
    linkSystemPrograms();
    st.host_root = root.path;
    st.settings.values["cloud_metadata_url"] = "http://" + metadata.hostPort();
    st.settings.values["gcp_metadata_url"] = "http://" + metadata.hostPort();
    tool("lscpu", "printf 'Architecture:   x86_64\\nModel name:            Test CPU @ 2.00GHz\\n'");
    tool("nproc", "echo 4");
    tool("lsblk",
         "case \"$1\" in\n"
         "  -ndo) printf 'sda     1 100G disk\\nnvme0n1 0  50G disk\\n' ;;\n"
         "  --nodeps) printf 'NAME    SERIAL\\nloop0\\nsda\\nnvme0n1 SN123\\n' ;;\n"
         "esac");
    tool("df",
         "case \"$1\" in\n"
         "  -T) printf 'Filesystem Type 1K-blocks Used Available Use%% Mounted on\\n"
         "/dev/sda1 ext4 100 50 50 50%% /\\n' ;;\n"
         "  -h) printf 'Filesystem Size Used Avail Use%% Mounted on\\nudev 1G 0 1G 0%% /dev\\n"
         "/dev/sda1 98G 40G 58G 41%% /\\n' ;;\n"
         "esac");
    tool("uname",
         "case \"$1\" in -r) echo 6.1.0-test ;; -m) echo x86_64 ;; -sr) echo Linux 6.1.0-test ;; "
         "esac");
    tool("getenforce", "echo Disabled");
    tool("ip",
         "case \"$*\" in\n"
         "  '-4 addr show scope global') printf '    inet 10.0.0.5/24 brd 10.0.0.255 scope global "
         "eth0\\n    inet 192.168.1.7/24 scope global eth1\\n' ;;\n"
         "  'link show') printf '2: eth0: <BROADCAST,UP> mtu 1500 state UP mode DEFAULT\\n"
         "    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\\n' ;;\n"
         "esac");
    tool("systemd-detect-virt", "echo kvm");
    tool("timedatectl", "echo America/Sao_Paulo");
    tool("pgrep", "exit 1");
    tool("ss", "printf 'State Recv-Q\\nLISTEN 0 128 0.0.0.0:22\\nLISTEN 0 128 0.0.0.0:5432\\n'");
    tool("zabbix_agent2", "exit 0");
    tool("psql", "echo 'psql (PostgreSQL) 15.8 (Debian 15.8-0+deb12u1)'");
    tool("lsb_release", "exit 127");
    file("/proc/meminfo", "MemTotal:        8388608 kB\nSwapTotal:       2097152 kB\n");
    file("/proc/uptime", "172800.00 1000.00\n");
    file("/proc/1/cgroup", "0::/kubepods/besteffort/pod1\n");
    file("/dev/nvme0n1", "");
    dir("/run/systemd/system");
    dir("/sys/kernel/security/apparmor");
    file("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    file("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    file("/sys/class/dmi/id/product_uuid", "4c4c4544-0000-1000-8000-000000000001\n");
  }

  void tool(const std::string& name, const std::string& body) {
    writeFakeTool(tools.path, name, body);
  }
  void file(const std::string& path, const std::string& content) {
    writeTestFile(root.path + path, content);
  }
  void dir(const std::string& path) { std::filesystem::create_directories(root.path + path); }
  void remove(const std::string& path) { std::filesystem::remove_all(root.path + path); }

  // Links every program of /usr/bin and /bin (first one wins) into
  // system_bin, but for the monitoring agents the profile reports.
  void linkSystemPrograms() {
    const std::set<std::string> agents = {"prometheus", "node_exporter", "datadog-agent",
                                          "zabbix_agentd", "zabbix_agent2"};
    for (const char* dir : {"/usr/bin", "/bin"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename();
        if (agents.count(name)) continue;
        std::filesystem::create_symlink(entry.path(), system_bin.path + "/" + name, ec);
      }
    }
  }
};
