"""Which of its resolvers Chromium ran for a host, from its net log
(--log-net-log), for bench/browsers.sh:

   /usr/bin/python3 bench/chromium_netlog.py NETLOG HOST

prints "own N system M ready T hosts H": how many of the host resolver's
jobs for HOST ran its own DNS client (HOST_RESOLVER_DNS_TASK) and how many
the system's resolver (HOST_RESOLVER_SYSTEM_TASK), getaddrinfo; and when its
own DNS client became ready (Unix time, or "-"): the first DNS configuration
it logged with a name server, which it logs once it has read the hosts file,
and how many entries it took from that file. Until then it resolves through
the system. The log may end early, as it does when the browser is stopped:
each event is read on its own line.
"""
import json
import sys


def main():
    path, host = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8", errors="replace") as log:
        lines = log.read().splitlines()
    types, offset = {}, 0
    events = []
    for line in lines:
        line = line.strip().rstrip(",")
        if line.startswith('{"constants":'):
            constants = json.loads(line + "}")["constants"]
            types, offset = constants["logEventTypes"], int(constants["timeTickOffset"])
            continue
        if not line.startswith("{"):
            continue
        try:
            events.append(json.loads(line))
        except json.JSONDecodeError:
            continue
    job, own, system = types["HOST_RESOLVER_MANAGER_JOB"], types["HOST_RESOLVER_DNS_TASK"], \
        types["HOST_RESOLVER_SYSTEM_TASK"]
    jobs = {event["source"]["id"] for event in events
            if event.get("type") == job and host in json.dumps(event.get("params", {}))}
    counts = {own: set(), system: set()}
    for event in events:
        if event.get("type") in counts and event["source"]["id"] in jobs:
            counts[event["type"]].add(event["source"]["id"])
    ready, hosts = "-", 0
    for event in events:
        params = event.get("params", {})
        if event.get("type") == types["DNS_CONFIG_CHANGED"] and params.get("nameservers"):
            ready, hosts = f"{(int(event['time']) + offset) / 1000:.3f}", params.get("num_hosts", 0)
            break
    print(f"own {len(counts[own])} system {len(counts[system])} ready {ready} hosts {hosts}")


if __name__ == "__main__":
    main()
