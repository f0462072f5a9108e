#!/usr/bin/env python3
"""Checks deploy/kubernetes/pyramid-job.yaml: it parses as YAML, holds an
Indexed Job whose pods write part $(JOB_COMPLETION_INDEX) of as many parts as
the Job has completions, and a Job that merges the parts from the same volume."""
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
