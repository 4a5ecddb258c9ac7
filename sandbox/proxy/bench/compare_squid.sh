#!/usr/bin/env bash
# Benchmark: zembersandbox in proxy mode beside squid (Debian's, one worker, logging off, no MAC
# address look-up of each client, which zembersandbox does not do either), both on loopback in
# the same run, taking turns run by run; prints the median of each figure and the ratio
# zembersandbox / squid.
#
#   sandbox/proxy/bench/compare_squid.sh [build-dir]      (RUNS=5 by default)
#
# Figures: 1 GiB through one CONNECT tunnel (MB/s and the proxy's CPU seconds), new tunnels per
# second with 50 concurrent clients, the latency a new tunnel adds to a small request (p50 and
# p99 over direct connections), and the resident memory per idle tunnel with 1,000 open.
# Installs squid when it is missing; builds zembersandbox and the load client (load_client.cc).
# The build directory keeps its CMake options: one configured with -DZEMBER_PROXY_IO_URING=ON
# measures the io_uring back end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$repo/build/release}
runs=${RUNS:-5}

if ! command -v squid >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends squid </dev/null
fi
# Debian starts a squid service of its own on installation; this benchmark runs its own.
if command -v systemctl >/dev/null && systemctl is-active --quiet squid 2>/dev/null; then
  systemctl stop squid || true
fi

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zembersandbox proxy_load_client >/dev/null

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
export ZEMBER_BENCH_SANDBOX="$build/sandbox/tool/zembersandbox"
export ZEMBER_BENCH_CLIENT="$build/sandbox/proxy/proxy_load_client"
export ZEMBER_BENCH_RUNS=$runs
exec python3 - <<'PY'
import os, socket, statistics, subprocess, tempfile, time

sandbox = os.environ["ZEMBER_BENCH_SANDBOX"]
client = os.environ["ZEMBER_BENCH_CLIENT"]
runs = int(os.environ["ZEMBER_BENCH_RUNS"])
work = tempfile.mkdtemp(prefix="proxy-bench-")
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def resident_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


class Zember:
    name = "zembersandbox"

    def start(self):
        self.proc = subprocess.Popen(
            [sandbox, "--run-proxy", "--policy-json", '{"version":1,"default":"allow"}'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        assert line[0] == "OK", line
        self.port = int(line[1])
        self.pid = self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Squid:
    name = "squid"

    def start(self):
        self.port = free_port()
        conf = os.path.join(work, "squid.conf")
        with open(conf, "w") as f:
            f.write(f"""http_port 127.0.0.1:{self.port}
workers 1
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log /dev/null
pid_filename none
eui_lookup off
http_access allow all
max_filedescriptors 16384
shutdown_lifetime 0 seconds
""")
        self.proc = subprocess.Popen(["squid", "-N", "-f", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)
        self.pid = self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run_client(*args, stdin=None):
    return subprocess.run([client, *map(str, args)], check=True, capture_output=True,
                          text=True, timeout=300).stdout.split()


target = subprocess.Popen([client, "serve"], stdout=subprocess.PIPE, text=True)
target_port = int(target.stdout.readline())

results = {Zember.name: {}, Squid.name: {}}


def record(proxy, key, value):
    results[proxy.name].setdefault(key, []).append(value)


def measure(proxy):
    proxy.start()
    try:
        cpu = cpu_seconds(proxy.pid)
        mbps = float(run_client("throughput", proxy.port, target_port, 1 << 30)[0])
        record(proxy, "tunnel MB/s (1 GiB)", mbps)
        record(proxy, "tunnel CPU s (1 GiB)", cpu_seconds(proxy.pid) - cpu)
        rate, failures = run_client("tunnels", proxy.port, target_port, 50, 5)
        record(proxy, "new tunnels/s (50 clients)", float(rate))
        if int(failures):
            print(f"  {proxy.name}: {failures} failed tunnels")
        p50, p99, d50, d99 = map(float, run_client("latency", proxy.port, target_port, 2000))
        record(proxy, "added latency p50 (us)", p50 - d50)
        record(proxy, "added latency p99 (us)", p99 - d99)
        before = resident_kib(proxy.pid)
        idle = subprocess.Popen([client, "idle", str(proxy.port), str(target_port), "1000"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert idle.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        record(proxy, "KiB per idle tunnel (1,000)", (resident_kib(proxy.pid) - before) / 1000)
        idle.stdin.close()
        idle.wait()
    finally:
        proxy.stop()


try:
    proxies = [Zember(), Squid()]
    for run in range(runs):
        order = proxies if run % 2 == 0 else proxies[::-1]
        for proxy in order:
            measure(proxy)
        print(f"run {run + 1}/{runs} done", flush=True)
finally:
    target.kill()

print()
print(f"{'median of ' + str(runs) + ' runs':32} {'zembersandbox':>14} {'squid':>10} {'ratio':>7}")
for key in results[Zember.name]:
    z = statistics.median(results[Zember.name][key])
    s = statistics.median(results[Squid.name][key])
    ratio = z / s if s else float("nan")
    print(f"{key:32} {z:14.1f} {s:10.1f} {ratio:7.2f}")
PY
