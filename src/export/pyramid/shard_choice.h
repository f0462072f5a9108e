// Which part of a sharded build this process writes: from --shard K/N, or
// from a cluster engine's environment (Slurm job arrays; Kubernetes
// Indexed Jobs with --shards N), or none: the whole pyramid.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "export/pyramid/pyramid_layer.h"

namespace terragram::exporter {

// `shard` is --shard's value, `shards` --shards' value; `environment`
// reads a variable (null when unset). Throws UsageError on bad values.
using EnvironmentLookup = std::function<const char*(const char* name)>;
std::optional<PartNumber> chooseShard(const std::optional<std::string>& shard,
                                      const std::optional<std::string>& shards,
                                      const EnvironmentLookup& environment);

}  // namespace terragram::exporter
