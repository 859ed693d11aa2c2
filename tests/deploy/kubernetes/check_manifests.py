#!/usr/bin/env python3
"""The Kubernetes manifests as kubectl renders them: the base and every
overlay, each held to the same rules on what its pods may do, and each to
what it is for. Exits 77 (skipped) where no kubectl is installed.

    check_manifests.py SOURCE_DIR VERSION [--schemas WORK_DIR]

With --schemas, also validates every rendered object against the API's
schemas with the npm package kubernetes-models, installed into WORK_DIR
(the versions package.json beside this file names); skipped without npm."""
import json
import os
import shutil
import subprocess
import sys

import yaml

SKIP = 77
SERVICE_UID = 10213

# What each rendering must hold, beyond the rules every pod keeps: its
# Pod Security level, whether the service is on the host's network, and
# which objects it has.
RENDERINGS = {
    "base": dict(level="privileged", host_network=True,
                 kinds={"Namespace", "DaemonSet/reflectord", "DaemonSet/reflect-stats"}),
    "overlays/load-balancer": dict(level="restricted", host_network=False,
                                   kinds={"Namespace", "DaemonSet/reflectord", "Service/reflectord"}),
    "overlays/prometheus-operator": dict(level="privileged", host_network=True,
                                         kinds={"Namespace", "DaemonSet/reflectord", "DaemonSet/reflect-stats",
                                                "PodMonitor/reflector", "PrometheusRule/reflector"}),
    "overlays/fast-path": dict(level="privileged", host_network=True,
                               kinds={"Namespace", "DaemonSet/reflectord", "DaemonSet/reflect-stats"}),
}

# The containers that may run as root, with the capabilities each may add;
# every other container runs as a user, adds none, and drops them all.
ROOT_CONTAINERS = {
    ("overlays/fast-path", "attach-fast-path"): {"BPF", "NET_ADMIN", "SYS_ADMIN"},
    ("overlays/fast-path", "reflect-stats"): {"DAC_READ_SEARCH", "BPF"},
}


class Failures:
    def __init__(self):
        self.lines = []

    def check(self, ok, where, what):
        if not ok:
            self.lines.append(f"{where}: {what}")


def kubectl_program():
    named = os.environ.get("KUBECTL")
    return named if named else shutil.which("kubectl")


def render(kubectl, directory):
    result = subprocess.run([kubectl, "kustomize", directory], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise SystemExit(f"kubectl kustomize {directory} failed:\n{result.stderr}")
    # kustomize 2.0.3 writes an empty document for an object a patch deleted.
    return [doc for doc in yaml.safe_load_all(result.stdout) if doc]


def key(obj):
    return obj["kind"] if obj["kind"] == "Namespace" else f"{obj['kind']}/{obj['metadata']['name']}"


def containers(pod):
    return pod.get("initContainers", []) + pod.get("containers", [])


def quantity(value):
    text = str(value)
    if text.endswith("m"):
        return float(text[:-1]) / 1000
    for suffix, factor in (("Ki", 2**10), ("Mi", 2**20), ("Gi", 2**30)):
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * factor
    return float(text)


def same_words(value):
    """value with every run of white space made one space: newer kustomize
    folds multi-line strings anew (a blank line in a folded expression),
    which changes nothing in PromQL or in an annotation's text."""
    if isinstance(value, str):
        return " ".join(value.split())
    if isinstance(value, list):
        return [same_words(v) for v in value]
    if isinstance(value, dict):
        return {k: same_words(v) for k, v in value.items()}
    return value


def check_container(f, rendering, pod, container, where):
    context = container.get("securityContext", {})
    pod_context = pod.get("securityContext", {})
    allowed = ROOT_CONTAINERS.get((rendering, container["name"]))
    f.check(context.get("allowPrivilegeEscalation") is False, where, "allowPrivilegeEscalation is not false")
    f.check(context.get("readOnlyRootFilesystem") is True, where, "readOnlyRootFilesystem is not true")
    f.check(not context.get("privileged"), where, "privileged")
    seccomp = context.get("seccompProfile", pod_context.get("seccompProfile", {}))
    f.check(seccomp.get("type") == "RuntimeDefault", where, f"seccomp profile {seccomp}")
    capabilities = context.get("capabilities", {})
    f.check(capabilities.get("drop") == ["ALL"], where, f"drops {capabilities.get('drop')}, not ALL")
    added = set(capabilities.get("add", []))
    f.check(added == (allowed or set()), where, f"adds capabilities {sorted(added)}")
    uid = context.get("runAsUser", pod_context.get("runAsUser"))
    if allowed is None:
        f.check(context.get("runAsNonRoot", pod_context.get("runAsNonRoot")) is True, where, "may run as root")
        f.check(isinstance(uid, int) and uid > 0, where, f"no numeric user of its own ({uid})")
    # The service's user is its alone: anyone else running as it could join
    # its port group.
    f.check((container["name"] == "reflectord") == (uid == SERVICE_UID), where,
            f"runs as {uid}; only reflectord runs as {SERVICE_UID}")


def check_service_pod(f, rendering, daemonset, expected, version):
    where = f"{rendering}: DaemonSet reflectord"
    spec = daemonset["spec"]
    pod = spec["template"]["spec"]
    update = spec.get("updateStrategy", {})
    f.check(update.get("type") == "RollingUpdate" and update.get("rollingUpdate") == {"maxSurge": 1, "maxUnavailable": 0},
            where, f"update strategy {update}: the new pod must start before the old stops")
    f.check(bool(pod.get("hostNetwork")) == expected["host_network"], where, f"hostNetwork {pod.get('hostNetwork')}")
    want_dns = "ClusterFirstWithHostNet" if expected["host_network"] else "ClusterFirst"
    f.check(pod.get("dnsPolicy") == want_dns, where, f"dnsPolicy {pod.get('dnsPolicy')}")
    # Guaranteed: every container's requests equal its limits, the
    # service's in whole CPUs, for the static CPU manager's cpuset.
    for container in containers(pod):
        resources = container.get("resources", {})
        requests, limits = resources.get("requests", {}), resources.get("limits", {})
        for resource in ("cpu", "memory"):
            f.check(resource in limits and quantity(requests.get(resource, limits.get(resource))) == quantity(limits[resource]),
                    f"{where}, {container['name']}", f"{resource} requests {requests} and limits {limits} differ")
        if expected["host_network"]:
            # A port on the host's network is a host port: the scheduler
            # would keep the surge pod off the node for good.
            f.check(not container.get("ports"), f"{where}, {container['name']}", "declares a port on the host's network")
    service = next(c for c in pod["containers"] if c["name"] == "reflectord")
    cpu = quantity(service["resources"]["limits"]["cpu"])
    f.check(cpu >= 1 and cpu == int(cpu), where, f"CPU limit {cpu} is not whole CPUs")
    # Both probes run the check, each with a state file of its own on an
    # emptyDir (the root is read-only).
    mounts = {m["mountPath"] for m in service.get("volumeMounts", [])
              if any(v["name"] == m["name"] and "emptyDir" in v for v in pod.get("volumes", []))}
    state_files = set()
    for probe in ("livenessProbe", "readinessProbe"):
        command = service.get(probe, {}).get("exec", {}).get("command", [])
        f.check(command[:2] == ["reflect-stats", "--check"], where, f"{probe} runs {command}")
        state = command[command.index("--state-file") + 1] if "--state-file" in command else ""
        f.check(any(state.startswith(m + "/") for m in mounts), where, f"{probe}'s state file {state!r} is on no emptyDir")
        state_files.add(state)
    f.check(len(state_files) == 2, where, "the probes share a state file: each would see the other's drop counts")


def check_rendering(f, rendering, objects, expected, alert_groups, version):
    by_key = {key(o): o for o in objects}
    f.check(set(by_key) == expected["kinds"], rendering, f"objects {sorted(by_key)}, expected {sorted(expected['kinds'])}")
    namespace = by_key.get("Namespace", {})
    level = namespace.get("metadata", {}).get("labels", {}).get("pod-security.kubernetes.io/enforce")
    f.check(level == expected["level"], rendering, f"Pod Security level {level}")
    for obj in objects:
        f.check(obj["kind"] == "Namespace" or obj["metadata"].get("namespace") == namespace.get("metadata", {}).get("name"),
                rendering, f"{key(obj)} outside the Namespace")
        if obj["kind"] != "DaemonSet":
            continue
        pod = obj["spec"]["template"]["spec"]
        labels = obj["spec"]["template"]["metadata"]["labels"]
        f.check(obj["spec"]["selector"]["matchLabels"].items() <= labels.items(), rendering, f"{key(obj)} selects other pods")
        host = pod.get("hostNetwork") or pod.get("hostPID") or any("hostPath" in v for v in pod.get("volumes", []))
        f.check(not host or level == "privileged", rendering, f"{key(obj)} uses the host but the Namespace is {level}")
        for container in containers(pod):
            where = f"{rendering}: {key(obj)}, {container['name']}"
            check_container(f, rendering, pod, container, where)
            f.check(container["image"] == f"reflector:{version}", where, f"image {container['image']}, not reflector:{version}")
        # Whoever is scraped by annotation is scraped where it listens.
        annotations = obj["spec"]["template"]["metadata"].get("annotations", {})
        if annotations.get("prometheus.io/scrape") == "true":
            port = annotations.get("prometheus.io/port")
            exporter = [c for c in pod["containers"] if "--listen" in c.get("command", [])]
            f.check(len(exporter) == 1 and exporter[0]["command"][-1].endswith(":" + str(port)), rendering,
                    f"{key(obj)} is scraped on port {port}, which no exporter listens on")
    check_service_pod(f, rendering, by_key["DaemonSet/reflectord"], expected, version)

    if "Service/reflectord" in by_key:
        service = by_key["Service/reflectord"]["spec"]
        f.check(service.get("type") == "LoadBalancer" and service.get("externalTrafficPolicy") == "Local", rendering,
                "the Service would replace the client's source: LoadBalancer with externalTrafficPolicy Local")
        f.check([(p["protocol"], p["port"], p["targetPort"]) for p in service["ports"]] == [("UDP", 1213, 1213)],
                rendering, f"Service ports {service['ports']}")
        pod_labels = by_key["DaemonSet/reflectord"]["spec"]["template"]["metadata"]["labels"]
        f.check(service["selector"].items() <= pod_labels.items(), rendering, "the Service selects no reflectord pod")
    if "PodMonitor/reflector" in by_key:
        monitor = by_key["PodMonitor/reflector"]["spec"]
        scraped = [d for d in objects if d["kind"] == "DaemonSet"
                   and monitor["selector"]["matchLabels"].items() <= d["spec"]["template"]["metadata"]["labels"].items()
                   and any(p.get("name") == monitor["podMetricsEndpoints"][0]["port"]
                           for c in d["spec"]["template"]["spec"]["containers"] for p in c.get("ports", []))]
        f.check(len(scraped) == 1, rendering, f"the PodMonitor scrapes {len(scraped)} DaemonSets' exporters, not one")
        job = scraped[0]["spec"]["template"]["metadata"]["labels"].get(monitor.get("jobLabel")) if scraped else None
        f.check(job == "reflector", rendering, f"the scrape job is {job!r}; the alerting rules expect 'reflector'")
    if "PrometheusRule/reflector" in by_key:
        f.check(same_words(by_key["PrometheusRule/reflector"]["spec"]["groups"]) == same_words(alert_groups), rendering,
                "the PrometheusRule's groups differ from deploy/prometheus/reflector-alerts.yml: make it again "
                "(the command is in its comments)")
    if rendering == "overlays/fast-path":
        pod = by_key["DaemonSet/reflectord"]["spec"]["template"]["spec"]
        attach = pod.get("initContainers", [{}])[0]
        f.check(attach.get("command", [""])[0].endswith("reflect-xdp") and attach.get("args", [""])[0] == "attach",
                rendering, f"the first init container runs {attach.get('command')} {attach.get('args')}")
        for obj in (by_key["DaemonSet/reflectord"], by_key["DaemonSet/reflect-stats"]):
            spec = obj["spec"]["template"]["spec"]
            bpf = {v["name"] for v in spec.get("volumes", []) if v.get("hostPath", {}).get("path") == "/sys/fs/bpf"}
            for container in containers(spec):
                if ROOT_CONTAINERS.get((rendering, container["name"])):
                    f.check(any(m["name"] in bpf and m["mountPath"] == "/sys/fs/bpf" for m in container.get("volumeMounts", [])),
                            f"{rendering}: {container['name']}", "the node's /sys/fs/bpf is not mounted")


def check_example(f, example_path, base):
    """The installed single-pod example keeps the base's service container."""
    with open(example_path) as stream:
        example = yaml.safe_load(stream)["containers"][0]
    pod = next(o for o in base if key(o) == "DaemonSet/reflectord")["spec"]["template"]["spec"]
    service = next(c for c in pod["containers"] if c["name"] == "reflectord")
    for field in ("securityContext", "resources", "livenessProbe"):
        f.check(example.get(field) == service.get(field), example_path, f"its {field} differs from the base's reflectord")


def validate_schemas(work, renderings):
    npm = shutil.which("npm")
    node = shutil.which("node")
    if not npm or not node:
        print("SKIP: schemas not validated: no node or npm (Debian: nodejs npm)")
        return SKIP
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(work, exist_ok=True)
    for name in ("package.json", "validate.mjs"):
        shutil.copyfile(os.path.join(here, name), os.path.join(work, name))
    if not os.path.isdir(os.path.join(work, "node_modules", "kubernetes-models")):
        installed = subprocess.run([npm, "install", "--no-package-lock", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=work,
                                   capture_output=True, text=True, timeout=120)
        if installed.returncode != 0:
            print(f"SKIP: schemas not validated: npm install failed (no registry?):\n{installed.stderr[-2000:]}")
            return SKIP
    objects = [o for objs in renderings.values() for o in objs]
    result = subprocess.run([node, os.path.join(work, "validate.mjs")], cwd=work, input=json.dumps(objects),
                            capture_output=True, text=True, timeout=60)
    print(result.stdout + result.stderr, end="")
    return result.returncode


def main():
    arguments = sys.argv[1:]
    schemas = None
    if "--schemas" in arguments:
        at = arguments.index("--schemas")
        schemas = arguments[at + 1]
        del arguments[at : at + 2]
    source, version = arguments
    kubectl = kubectl_program()
    if not kubectl:
        print("SKIP: the Kubernetes manifests are not rendered: no kubectl (Debian: kubernetes-client)")
        return SKIP
    root = os.path.join(source, "deploy/kubernetes")
    renderings = {name: render(kubectl, os.path.join(root, name)) for name in RENDERINGS}
    if schemas:
        return validate_schemas(schemas, renderings)
    with open(os.path.join(source, "deploy/prometheus/reflector-alerts.yml")) as stream:
        alert_groups = yaml.safe_load(stream)["groups"]
    f = Failures()
    for name, objects in renderings.items():
        check_rendering(f, name, objects, RENDERINGS[name], alert_groups, version)
    check_example(f, os.path.join(root, "reflectord-liveness.yaml"), renderings["base"])
    for line in f.lines:
        print(line)
    print(f"{len(renderings)} renderings checked with {kubectl}: {len(f.lines)} faults")
    return 1 if f.lines else 0


if __name__ == "__main__":
    sys.exit(main())
