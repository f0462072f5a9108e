#!/usr/bin/env python3
"""Checks deploy/kubernetes/pyramid-job.yaml: it parses as YAML, holds an
Indexed Job whose pods write part $(JOB_COMPLETION_INDEX) of as many parts as
the Job has completions, on as many threads as their CPU request, with
requests that fit a small node (2 CPUs, 2 GiB), and a Job that merges the
parts from the same volume."""
import sys

import yaml

documents = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
jobs = {d["metadata"]["name"]: d for d in documents if d.get("kind") == "Job"}
claims = [d for d in documents if d.get("kind") == "PersistentVolumeClaim"]
assert claims, "no PersistentVolumeClaim for the parts"

indexed = [j for j in jobs.values() if j["spec"].get("completionMode") == "Indexed"]
assert len(indexed) == 1, "expected one Indexed Job"
pyramid = indexed[0]
completions = pyramid["spec"]["completions"]
container = pyramid["spec"]["template"]["spec"]["containers"][0]
words = container.get("command", []) + container.get("args", [])
assert words[:2] == ["terragram-export", "pyramid"], words
assert any("$(JOB_COMPLETION_INDEX)" in w for w in words), "the part's name lacks the index"
assert f"--shards={completions}" in words, f"--shards does not match completions {completions}"
assert not any(w.startswith("--shard=") or w == "--shard" for w in words)

parallelism = pyramid["spec"].get("parallelism", completions)
assert 1 <= parallelism <= completions, f"parallelism {parallelism} of {completions} parts"


def cpus(quantity):
    text = str(quantity)
    return int(text[:-1]) / 1000 if text.endswith("m") else float(text)


def bytes_of(quantity):
    units = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "K": 10**3, "M": 10**6, "G": 10**9}
    text = str(quantity)
    for unit, factor in units.items():
        if text.endswith(unit):
            return float(text[: -len(unit)]) * factor
    return float(text)


requests = container["resources"]["requests"]
assert 0 < cpus(requests["cpu"]) <= 2, f"cpu request {requests['cpu']} does not fit a 2-CPU node"
assert 0 < bytes_of(requests["memory"]) <= 2**31, f"memory request {requests['memory']} beyond 2 GiB"
# The threads: a variable in the words, set from this container's CPU.
threads = [w for w in words if w.startswith("--threads")]
assert len(threads) == 1, f"one --threads expected, not {threads}"
name = threads[0].removeprefix("--threads=").removeprefix("$(").removesuffix(")")
assert threads[0] == f"--threads=$({name})", threads[0]
env = {e["name"]: e for e in container.get("env", [])}
assert name in env, f"--threads names ${name}, which the container does not set"
field = env[name].get("valueFrom", {}).get("resourceFieldRef", {})
assert field.get("resource") in ("requests.cpu", "limits.cpu"), f"${name} is not the pod's CPU: {env[name]}"
assert field.get("containerName", container["name"]) == container["name"], field
assert cpus(field.get("divisor", "1")) == 1, f"${name} counts CPUs in {field.get('divisor')}"
if field["resource"] == "limits.cpu":
    assert "cpu" in container["resources"].get("limits", {}), "limits.cpu without a limit is the node's CPUs"

merges = [j for j in jobs.values() if j is not pyramid]
assert len(merges) == 1, "expected one merge Job"
merge = merges[0]["spec"]["template"]["spec"]
text = " ".join(merge["containers"][0].get("command", []) + merge["containers"][0].get("args", []))
assert "terragram-export merge" in text, text
claim = claims[0]["metadata"]["name"]
for spec in (pyramid["spec"]["template"]["spec"], merge):
    assert spec["restartPolicy"] == "Never"
    assert [v["persistentVolumeClaim"]["claimName"] for v in spec["volumes"]] == [claim]
print(f"ok: Indexed Job of {completions} parts and a merge Job on claim {claim}")
