"""Hosts for MPI made on this machine: each a network namespace with its own
host name (a UTS namespace), its own cores (a cpuset cgroup, which hwloc
reads as the machine's allowed set), an address on a bridge of its own in a
namespace of its own (a private range seen nowhere else) and an OpenSSH
server with keys made for it; mpirun runs on the first host and starts the
others over ssh, all traffic over TCP on that bridge. Everything made is
removed again on leaving, whatever happened.

As a module: `with Hosts(3) as hosts: hosts.mpirun([...])`. As a script:
    python3 tests/cluster/hosts.py [--hosts N] PROGRAM [ARGUMENT...]
runs PROGRAM under mpirun on N hosts (3 by default) and prints the mpirun
command line it used. It needs root (namespaces, cgroups, sshd); elsewhere
it says so in one line and ends with status 2."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SUBNET = "10.201.7"  # a /24 that exists only inside these namespaces
SSHD = "/usr/sbin/sshd"
TCP_RETRIES = 3  # net.ipv4.tcp_retries2 on every host
MPIRUN = os.environ.get("MPIEXEC") or shutil.which("mpirun") or "mpirun"
CPUSET_ROOT = "/sys/fs/cgroup/cpuset"  # version 1; version 2's is the unified root


def cannot_run():
    """Why these hosts cannot be made here, in one line, or None."""
    if os.geteuid() != 0:
        return "the multi-host test bed needs root (network and UTS namespaces, cgroups, sshd)"
    for tool in ("ip", "nsenter", "unshare", "nft", "ssh", "ssh-keygen", SSHD, MPIRUN):
        if shutil.which(tool) is None:
            return "the multi-host test bed needs %s (tools/setup test installs it)" % tool
    if cpuset_root() is None:
        return "the multi-host test bed needs a cpuset cgroup (version 1 cpuset or version 2 with cpuset)"
    return None


def cpuset_root():
    if os.path.isfile(os.path.join(CPUSET_ROOT, "cpuset.cpus")):
        return CPUSET_ROOT
    unified = "/sys/fs/cgroup"
    try:
        with open(os.path.join(unified, "cgroup.controllers")) as source:
            if "cpuset" in source.read().split():
                return unified
    except OSError:
        pass
    return None


def run(*command, check=True, **keywords):
    """command's result; with check, a failure is an error that gives the
    command's own words."""
    result = subprocess.run(list(command), stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            **keywords)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed with status %d: %s" % (" ".join(command), result.returncode,
                                                             result.stderr.strip() or "(nothing on standard error)"))
    return result


def allowed_cpus():
    """This process's processing units, in order."""
    return sorted(os.sched_getaffinity(0))


def remove_abandoned():
    """Hosts left by a test bed whose process was killed before it could
    remove them (their names carry its process id)."""
    listing = run("ip", "netns", "list", check=False).stdout.split("\n")
    root = cpuset_root()
    groups = os.listdir(root) if root else []
    for name in [line.split()[0] for line in listing if line.strip()] + groups:
        match = re.match(r"mbw(\d+)-(h\d+|sw)$", name)
        if match is None or os.path.exists("/proc/" + match.group(1)):
            continue
        if name in groups:
            try:
                os.rmdir(os.path.join(root, name))
            except OSError:
                pass
        else:
            Hosts.kill_all(name)
            run("ip", "netns", "delete", name, check=False)


class Hosts:
    """count hosts named host0, host1, ...; cpus[i] are host i's processing
    units (by default the machine's divided between them, shared when there
    are fewer than hosts)."""

    def __init__(self, count=3, cpus=None, tcp_retries=TCP_RETRIES):
        self.count = count
        self.tcp_retries = tcp_retries  # None: the system's own
        units = allowed_cpus()
        if cpus is None:
            per_host = max(1, len(units) // count)
            cpus = [[units[(i * per_host + k) % len(units)] for k in range(per_host)] for i in range(count)]
        self.cpus = cpus
        self.tag = "mbw%d" % os.getpid()
        self.names = ["host%d" % i for i in range(count)]
        self.addresses = ["%s.%d" % (SUBNET, i + 1) for i in range(count)]
        self.namespaces = ["%s-h%d" % (self.tag, i) for i in range(count)]
        self.switch = "%s-sw" % self.tag
        self.made = []  # what to undo, last first
        self.sshd = []
        self.folder = None

    # ---- making and removing ----

    def __enter__(self):
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exception):
        self.close()

    def _make(self):
        remove_abandoned()
        self.folder = tempfile.mkdtemp(prefix="membw-hosts-")
        self.made.append(("folder", self.folder))
        self.key = os.path.join(self.folder, "user_key")
        host_key = os.path.join(self.folder, "host_key")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "membw test user", "-f", self.key)
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "membw test host", "-f", host_key)
        shutil.copy(self.key + ".pub", os.path.join(self.folder, "authorized_keys"))
        with open(host_key + ".pub") as source:
            public = source.read().split()
        with open(os.path.join(self.folder, "known_hosts"), "w") as out:
            for address in self.addresses:
                out.write("%s %s %s\n" % (address, public[0], public[1]))
        with open(os.path.join(self.folder, "hostfile"), "w") as out:
            for address in self.addresses:
                out.write("%s slots=1\n" % address)
        if not os.path.isdir("/run/sshd"):  # sshd's privilege separation folder
            os.makedirs("/run/sshd", mode=0o755)
            self.made.append(("folder", "/run/sshd"))

        run("ip", "netns", "add", self.switch)
        self.made.append(("netns", self.switch))
        self.ns(self.switch, "ip", "link", "add", "br0", "type", "bridge")
        self.ns(self.switch, "ip", "link", "set", "br0", "up")
        root = cpuset_root()
        for i, namespace in enumerate(self.namespaces):
            run("ip", "netns", "add", namespace)
            self.made.append(("netns", namespace))
            self.ns(namespace, "ip", "link", "set", "lo", "up")
            # Data sent to a host gone from the network is given up after
            # seconds (about 3), not after TCP's default 15 retries (15
            # minutes): mpirun and the daemons wait for it as they end the job.
            if self.tcp_retries is not None:
                self.ns(namespace, "sysctl", "-q", "-w", "net.ipv4.tcp_retries2=%d" % self.tcp_retries)
            self.ns(namespace, "ip", "link", "add", "eth0", "type", "veth", "peer", "name", "port%d" % i, "netns",
                    self.switch)
            self.ns(namespace, "ip", "address", "add", self.addresses[i] + "/24", "dev", "eth0")
            self.ns(namespace, "ip", "link", "set", "eth0", "up")
            self.ns(self.switch, "ip", "link", "set", "port%d" % i, "master", "br0", "up")
            group = os.path.join(root, "%s-h%d" % (self.tag, i))
            os.mkdir(group)
            self.made.append(("cgroup", group))
            mems = "cpuset.mems"
            if os.path.exists(os.path.join(root, mems)):
                with open(os.path.join(root, "cpuset.effective_mems" if root != CPUSET_ROOT else mems)) as source:
                    value = source.read().strip()
                with open(os.path.join(group, mems), "w") as out:
                    out.write(value)
            with open(os.path.join(group, "cpuset.cpus"), "w") as out:
                out.write(",".join(str(cpu) for cpu in self.cpus[i]))
        for i in range(self.count):
            self._start_sshd(i, host_key)
        for i in range(1, self.count):
            self._wait_for_ssh(i)

    def _start_sshd(self, i, host_key):
        config = os.path.join(self.folder, "sshd%d.conf" % i)
        with open(config, "w") as out:
            out.write("\n".join([
                "ListenAddress %s" % self.addresses[i], "Port 22", "HostKey %s" % host_key,
                "PidFile none", "AuthorizedKeysFile %s" % os.path.join(self.folder, "authorized_keys"),
                "PermitRootLogin prohibit-password", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "UsePAM no", "StrictModes no", "X11Forwarding no", "PrintMotd no",
                # When mpirun's host stops answering, sshd drops the link within seconds, and with
                # it the daemon and ranks it started on this host.
                "ClientAliveInterval 1", "ClientAliveCountMax 3", ""]))
        log = open(os.path.join(self.folder, "sshd%d.log" % i), "w")
        process = subprocess.Popen(self.host_command(i, [SSHD, "-D", "-e", "-f", config]), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.sshd.append(process)

    def _wait_for_ssh(self, i):
        deadline = time.monotonic() + 20
        while True:
            result = subprocess.run(self.host_command(0, self.ssh_command() + [self.addresses[i], "hostname"]),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    universal_newlines=True, timeout=20)
            if result.returncode == 0 and result.stdout.strip() == self.names[i]:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("host %s does not answer over ssh: %s" % (self.names[i], result.stderr.strip()))
            time.sleep(0.2)

    def close(self):
        """Ends every process on the hosts and removes what was made."""
        for namespace in self.namespaces:
            self.kill_all(namespace)
        for process in self.sshd:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.sshd = []
        while self.made:
            kind, what = self.made.pop()
            if kind == "netns":
                self.kill_all(what)
                run("ip", "netns", "delete", what, check=False)
            elif kind == "cgroup":
                for _ in range(50):  # the processes in it take a moment to go
                    try:
                        os.rmdir(what)
                        break
                    except OSError:
                        time.sleep(0.1)
            elif kind == "folder":
                shutil.rmtree(what, ignore_errors=True)

    # ---- using them ----

    @staticmethod
    def ns(namespace, *command, check=True):
        """command in a network namespace: through nsenter, which needs no
        mount namespace, rather than ip netns exec, which cannot make one
        where / is not a mount point (a chroot)."""
        return run("nsenter", "--net=/run/netns/" + namespace, *command, check=check)

    def host_command(self, i, command, own_sysfs=False):
        """command run on host i: its network, host name and cores; with
        own_sysfs in a mount namespace whose /sys is the host's own, as
        ip netns exec gives, without the cgroups (the cores then only the
        system knows)."""
        group = os.path.join(cpuset_root(), "%s-h%d" % (self.tag, i))
        if own_sysfs:
            # The new sysfs over the old, which is made a slave first, so
            # that nothing reaches the machine's mounts and / need not be a
            # mount point.
            script = ('echo $$ > "$1/cgroup.procs" && mount --make-rslave /sys && mount -t sysfs sysfs /sys && '
                      'hostname "$2" && shift 2 && exec "$@"')
            return ["nsenter", "--net=/run/netns/" + self.namespaces[i], "unshare", "--uts", "--mount",
                    "--propagation", "unchanged", "sh", "-c", script, "host", group, self.names[i]] + list(command)
        # The machine's /sys, with the cgroups that hwloc reads the allowed
        # cores from.
        script = 'echo $$ > "$1/cgroup.procs" && hostname "$2" && shift 2 && exec "$@"'
        return ["nsenter", "--net=/run/netns/" + self.namespaces[i], "unshare", "--uts", "sh", "-c", script,
                "host", group, self.names[i]] + list(command)

    def ssh_command(self):
        return ["ssh", "-F", "/dev/null", "-i", self.key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "UserKnownHostsFile=" + os.path.join(self.folder, "known_hosts"),
                "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=5",
                "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=3", "-o", "LogLevel=ERROR"]

    def mpirun_command(self, program_and_arguments, ranks=None):
        network = SUBNET + ".0/24"
        return [MPIRUN, "--allow-run-as-root", "--hostfile", os.path.join(self.folder, "hostfile"),
                "-np", str(ranks or self.count), "--map-by", "ppr:1:node",
                "--mca", "plm_rsh_agent", " ".join(self.ssh_command()),
                "--mca", "btl", "tcp,self", "--mca", "btl_tcp_if_include", network,
                "--mca", "oob_tcp_if_include", network,
                # Every daemon straight from mpirun; a daemon gone from the
                # network while idle found in 10 to 15 s rather than after
                # TCP's default 8 minutes (and later than a test's short
                # --node-timeout, so that the program names it first).
                "--mca", "plm_rsh_no_tree_spawn", "1", "--mca", "routed", "direct",
                "--mca", "oob_tcp_keepalive_time", "5", "--mca", "oob_tcp_keepalive_intvl", "2",
                "--mca", "oob_tcp_keepalive_probes", "5"] + list(program_and_arguments)

    def launcher_command(self, launcher, arguments, before=(), options=()):
        """membw-cluster on the host file of these hosts, as a user runs it:
        the test bed's own ssh key and known hosts, its network named."""
        words = self.ssh_command()
        kept = [words[0]]
        for option, value in zip(words[1::2], words[2::2]):  # the launcher gives ssh's bounds itself
            if not value.startswith(("BatchMode", "ConnectTimeout", "ServerAlive")):
                kept += [option, value]
        ssh = " ".join(kept)
        return (list(before) + [launcher, "--ssh", ssh] + list(options) + [os.path.join(self.folder, "hostfile")] +
                list(arguments))

    @staticmethod
    def launcher_environment():
        network = SUBNET + ".0/24"
        return dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                    OMPI_MCA_btl="tcp,self", OMPI_MCA_btl_tcp_if_include=network,
                    OMPI_MCA_oob_tcp_if_include=network)

    def start_launcher(self, launcher, arguments, stdout, stderr, before=(), options=(), own_sysfs=False):
        """membw-cluster (with its own options) on the first host, output
        into the files given."""
        return subprocess.Popen(self.host_command(0, self.launcher_command(launcher, arguments, before, options),
                                                  own_sysfs),
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, universal_newlines=True,
                                env=self.launcher_environment(), start_new_session=True)

    def start_mpirun(self, program_and_arguments, ranks=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """mpirun on the first host. Output piped must be read while it runs
        (a progress line fills a pipe): give files for a job left running."""
        return subprocess.Popen(self.host_command(0, self.mpirun_command(program_and_arguments, ranks)),
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                universal_newlines=True, start_new_session=True)

    def mpirun(self, program_and_arguments, timeout=300):
        process = self.start_mpirun(program_and_arguments)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    def processes(self, i):
        """The processes on host i, but its sshd listener, as (pid, command) pairs."""
        listener = self.sshd[i].pid if i < len(self.sshd) else None
        return [(pid, command) for pid, command in self.namespace_processes(self.namespaces[i]) if pid != listener]

    @staticmethod
    def namespace_processes(namespace):
        result = run("ip", "netns", "pids", namespace, check=False)
        found = []
        for pid in result.stdout.split():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as source:
                    command = source.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue  # gone meanwhile
            found.append((int(pid), command))
        return found

    @staticmethod
    def kill_all(namespace):
        for pid, _ in Hosts.namespace_processes(namespace):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def cut(self, i, how="link"):
        """Host i drops off the network: its link set down ("link"),
        everything it sends or receives but on its loopback dropped by
        nftables ("drop", silent on both sides), or only what it receives
        ("incoming": a one-way partition)."""
        if how == "link":
            self.ns(self.namespaces[i], "ip", "link", "set", "eth0", "down")
            return
        output = "" if how == "incoming" else \
            "  chain output { type filter hook output priority 0; policy drop; oifname \"lo\" accept; }\n"
        rules = ("table inet cut {\n"
                 "  chain input { type filter hook input priority 0; policy drop; iifname \"lo\" accept; }\n" +
                 output + "}\n")
        run("nsenter", "--net=/run/netns/" + self.namespaces[i], "nft", "-f", "-", input=rules)

    def start_on(self, i, command):
        """A process of the test's own on host i (on its cores)."""
        return subprocess.Popen(self.host_command(i, command), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)


def main():
    parser = argparse.ArgumentParser(description="Run a program under mpirun on hosts made on this machine.")
    parser.add_argument("--hosts", type=int, default=3)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    reason = cannot_run()
    if reason:
        print("hosts.py: " + reason, file=sys.stderr)
        return 2
    if not options.command:
        parser.error("name the program to run")
    with Hosts(options.hosts) as hosts:
        print(" ".join(hosts.mpirun_command(options.command)), file=sys.stderr)
        process = subprocess.run(hosts.host_command(0, hosts.mpirun_command(options.command)),
                                 stdin=subprocess.DEVNULL)
        return process.returncode


if __name__ == "__main__":
    sys.exit(main())
