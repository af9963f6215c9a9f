"""The deployment examples in deploy/: they parse, name files that exist, pass
the server options it has and metrics it exports, scale before a replica's
queue is full, and agree with the HAProxy configuration the scale test runs."""

import os
import re
import shutil
import subprocess

import pytest
import yaml

ROOT = os.environ.get("VCLONE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
DEPLOY = os.path.join(ROOT, "deploy")
HAPROXY_CFG = os.path.join(DEPLOY, "haproxy", "haproxy.cfg")


def kubernetes_documents(name="vclone.yaml"):
    with open(os.path.join(DEPLOY, "kubernetes", name)) as f:
        return [d for d in yaml.safe_load_all(f) if d]


def compose():
    with open(os.path.join(DEPLOY, "compose.yaml")) as f:
        return yaml.safe_load(f)


def by_kind(kind, name="vclone.yaml"):
    return [d for d in kubernetes_documents(name) if d["kind"] == kind]


def serve_options():
    """The options `vclone serve --help` lists, or None without the program."""
    cli = os.environ.get("VCLONE_CLI")
    if not cli:
        return None
    text = subprocess.run([cli, "serve", "--help"], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"(--[a-z][a-z-]+)", text))


def exported_metrics():
    """What `vclone serve` writes on /metrics: its counters and gauges, and the
    decode step's and connections' figures the server adds to them."""
    names = set()
    for source in ("metrics.cpp", "speech_server.cpp"):
        with open(os.path.join(ROOT, "tools", "serve", source)) as f:
            names |= set(re.findall(r"# TYPE (vclone_[a-z_]+)", f.read()))
    return names


def option_value(words, option, default):
    return int(words[words.index(option) + 1]) if option in words else default


def replica_holds(deployment):
    """How many requests a replica of the Deployment holds per gauge before it
    answers 503: --max-queue waiting, --parallel in progress (the defaults of
    the server and of the library when not given)."""
    container, = deployment["spec"]["template"]["spec"]["containers"]
    words = container["command"] + container.get("args", [])
    with open(os.path.join(ROOT, "tools", "serve", "serve.h")) as f:
        max_queue = int(re.search(r"int max_queue = (\d+);", f.read()).group(1))
    with open(os.path.join(ROOT, "src", "engine", "options.cpp")) as f:
        parallel = int(re.search(r"options\.max_parallel = (\d+);", f.read()).group(1))
    return {"vclone_queue_depth": option_value(words, "--max-queue", max_queue),
            "vclone_synthesis_active": option_value(words, "--parallel", parallel)}


def quantity(value):
    """A Kubernetes quantity or KEDA threshold as a number ("1500m" is 1.5)."""
    text = str(value)
    return float(text[:-1]) / 1000 if text.endswith("m") else float(text)


def check_per_replica_target(metrics, target, deployment):
    """The metrics are exported, and their per-replica target is one a replica
    can exceed before it refuses requests: otherwise clients get 503 while
    the autoscaler still sees too little demand to add a replica."""
    assert metrics and metrics <= exported_metrics(), metrics - exported_metrics()
    holds = replica_holds(deployment)
    assert set(metrics) <= set(holds), f"no bound known for {set(metrics) - set(holds)}"
    most = sum(holds[m] for m in metrics)
    assert 0 < target < most, f"target {target} per replica, which holds {most} at most"


def haproxy_variables():
    with open(HAPROXY_CFG) as f:
        return set(re.findall(r"\$\{(VCLONE_[A-Z0-9_]+)\}", f.read()))


def check_server_command(words, options):
    assert words[:2] == ["/opt/vclone/bin/vclone", "serve"], words
    if options is not None:
        for word in words:
            if word.startswith("--"):
                assert word in options, f"vclone serve has no {word}"


def test_kubernetes_parses_and_every_object_is_named():
    documents = kubernetes_documents()
    assert {d["kind"] for d in documents} >= {"Deployment", "Service", "HorizontalPodAutoscaler",
                                              "PersistentVolumeClaim", "Job", "ConfigMap"}
    for d in documents:
        assert d["apiVersion"] and d["metadata"]["name"], d


def test_kubernetes_pods_map_the_prepared_model_read_only_and_are_ready_on_healthz():
    deployment, = by_kind("Deployment")
    job, = by_kind("Job")
    pod = deployment["spec"]["template"]["spec"]
    container, = pod["containers"]
    check_server_command(container["command"] + container["args"], serve_options())
    model = container["command"][container["command"].index("--model") + 1]
    assert model.endswith(".vcm") and "--vocab" not in container["command"]
    mount = next(m for m in container["volumeMounts"] if model.startswith(m["mountPath"] + "/"))
    assert mount["readOnly"] is True
    volume = next(v for v in pod["volumes"] if v["name"] == mount["name"])
    assert volume["persistentVolumeClaim"]["readOnly"] is True
    # The Job writes that very file on that very claim.
    job_pod = job["spec"]["template"]["spec"]
    assert f"--out {model}" in " ".join(job_pod["containers"][0]["args"])
    claim = volume["persistentVolumeClaim"]["claimName"]
    assert any(v["persistentVolumeClaim"]["claimName"] == claim for v in job_pod["volumes"])
    assert claim in {c["metadata"]["name"] for c in by_kind("PersistentVolumeClaim")}
    assert container["readinessProbe"]["httpGet"]["path"] == "/healthz"
    annotations = deployment["spec"]["template"]["metadata"]["annotations"]
    assert int(annotations["prometheus.io/port"]) == container["ports"][0]["containerPort"]
    assert annotations["prometheus.io/scrape"] == "true"
    assert annotations["prometheus.io/path"] == "/metrics"


def test_kubernetes_scales_on_requests_in_flight_the_server_exports():
    hpa, = by_kind("HorizontalPodAutoscaler")
    metric, = hpa["spec"]["metrics"]
    assert metric["type"] == "Pods"
    name = metric["pods"]["metric"]["name"]
    adapter, = by_kind("ConfigMap")
    rules = yaml.safe_load(adapter["data"]["config.yaml"])["rules"]
    rule = next(r for r in rules if r["name"]["as"] == name)
    used = set(re.findall(r"vclone_[a-z_]+", rule["seriesQuery"] + rule["metricsQuery"]))
    deployment, = by_kind("Deployment")
    assert hpa["spec"]["scaleTargetRef"] == {"apiVersion": "apps/v1", "kind": "Deployment",
                                             "name": deployment["metadata"]["name"]}
    assert 1 <= hpa["spec"]["minReplicas"] <= hpa["spec"]["maxReplicas"]
    assert metric["pods"]["target"]["type"] == "AverageValue"
    check_per_replica_target(used, quantity(metric["pods"]["target"]["averageValue"]), deployment)


def test_keda_scales_the_deployment_on_its_queue_from_prometheus():
    documents = kubernetes_documents("vclone-keda.yaml")
    scaled, = documents
    assert scaled["apiVersion"] == "keda.sh/v1alpha1" and scaled["kind"] == "ScaledObject"
    deployment, = by_kind("Deployment")
    # The very Deployment of vclone.yaml, in its namespace (KEDA scales only
    # within the ScaledObject's own).
    target = scaled["spec"]["scaleTargetRef"]
    assert target["name"] == deployment["metadata"]["name"]
    assert target.get("kind", "Deployment") == "Deployment"
    assert target.get("apiVersion", "apps/v1") == "apps/v1"
    assert scaled["metadata"].get("namespace") == deployment["metadata"].get("namespace")
    # The demand is read from the replicas themselves, so at least one runs.
    spec = scaled["spec"]
    assert 1 <= spec["minReplicaCount"] <= spec["maxReplicaCount"]
    if "fallback" in spec:
        assert spec["minReplicaCount"] <= spec["fallback"]["replicas"] <= spec["maxReplicaCount"]
    assert spec["pollingInterval"] > 0 and spec["cooldownPeriod"] >= 0
    pod_labels = deployment["spec"]["template"]["metadata"]["labels"]
    assert spec["triggers"]
    for trigger in spec["triggers"]:
        assert trigger["type"] == "prometheus"
        # A threshold per replica (the fallback needs it too).
        assert trigger.get("metricType", "AverageValue") == "AverageValue"
        metadata = trigger["metadata"]
        # A placeholder for the cluster's own Prometheus, never a host outside it.
        host = re.match(r"https?://([^/:]+)", metadata["serverAddress"]).group(1)
        assert host.endswith((".svc", ".svc.cluster.local")), host
        query = metadata["query"]
        used = set(re.findall(r"vclone_[a-z_]+", query))
        assert "vclone_queue_depth" in used, query
        check_per_replica_target(used, quantity(metadata["threshold"]), deployment)
        # The scrape job labels series with the pod's labels and namespace:
        # every label the query selects on is one the Deployment's pods carry.
        for label, operator, value in re.findall(r'(\w+)\s*(=~|!=|!~|=)\s*"([^"]*)"', query):
            if label in ("namespace", "pod"):
                continue
            assert label in pod_labels, f"the pods have no label {label}"
            if operator == "=":
                assert pod_labels[label] == value, (label, value)


def test_compose_parses_and_names_files_that_exist():
    services = compose()["services"]
    assert {"haproxy", "vclone1", "vclone2"} <= set(services)
    for name, service in services.items():
        build = service.get("build")
        if build:
            context = os.path.normpath(os.path.join(DEPLOY, build["context"]))
            dockerfile = os.path.join(context, build["dockerfile"])
            assert os.path.isfile(dockerfile), f"{name}: {dockerfile}"
            with open(dockerfile) as f:
                for source in re.findall(r"^COPY (?!--from)(\S+)", f.read(), re.M):
                    assert os.path.exists(os.path.join(context, source)), f"{dockerfile}: {source}"
    # Replicas run images some service builds.
    built = {s.get("image") for s in services.values() if s.get("build")}
    for name in ("vclone1", "vclone2"):
        assert services[name]["image"] in built
        check_server_command(services[name]["entrypoint"], serve_options())


def test_compose_balancer_is_given_every_address_its_configuration_reads():
    services = compose()["services"]
    environment = services["haproxy"]["environment"]
    assert haproxy_variables() == set(environment)
    for i in (1, 2):
        host = environment[f"VCLONE_REPLICA_{i}"].split(":")[0]
        assert host in services, host
    for port in services["haproxy"]["ports"]:
        assert port.startswith("127.0.0.1:"), port


def test_scale_test_sets_every_address_the_configuration_reads():
    with open(os.path.join(ROOT, "scripts", "scale_test.py")) as f:
        text = f.read()
    given = set(re.findall(r"(VCLONE_[A-Z_]+)=", text)) | {
        f"VCLONE_REPLICA_{i}" for i in (1, 2, 3) if 'f"VCLONE_REPLICA_{i}"' in text}
    assert haproxy_variables() <= given, haproxy_variables() - given


@pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed")
def test_haproxy_accepts_the_configuration():
    env = dict(os.environ, VCLONE_LISTEN="127.0.0.1:1", VCLONE_STATS_LISTEN="127.0.0.1:2",
               VCLONE_REPLICA_1="127.0.0.1:3", VCLONE_REPLICA_2="127.0.0.1:4",
               VCLONE_REPLICA_3="127.0.0.1:5")
    result = subprocess.run(["haproxy", "-c", "-f", HAPROXY_CFG], env=env, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout + result.stderr
