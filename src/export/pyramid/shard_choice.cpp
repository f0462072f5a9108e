/*
 * Decides the part number in a fixed order: --shard first, then a Slurm array's variables, then
 * JOB_COMPLETION_INDEX, else none. The first source present settles it, so an explicit --shard
 * makes the environment irrelevant. A --shards count is read before the environment and serves
 * both engines, but is an error when neither supplies an index. The result's index is counted from
 * 0 and is below its count.
 */
#include "export/pyramid/shard_choice.h"

#include "export/commands/command_line.h"

namespace terragram::exporter {
namespace {

constexpr unsigned long long kMaxShards = kMaxParts;

std::uint64_t environmentNumber(const EnvironmentLookup& environment, const char* name,
                                unsigned long long max) {
  const char* text = environment(name);
  if (text == nullptr) throw UsageError(std::string(name) + " is not set");
  return parseWholeNumber(text, 0, max, name);
}

}  // namespace

std::optional<PartNumber> chooseShard(const std::optional<std::string>& shard,
                                      const std::optional<std::string>& shards,
                                      const EnvironmentLookup& environment) {
  if (shard) {
    if (shards) throw UsageError("give either --shard K/N or --shards N, not both");
    const std::size_t slash = shard->find('/');
    if (slash == std::string::npos) throw UsageError("--shard needs K/N, not '" + *shard + "'");
    // N is read before K because it sets K's upper bound: 7/8 is the last part of eight, and 8/8
    // is out of range.
    const auto count = parseWholeNumber(shard->substr(slash + 1), 1, kMaxShards, "--shard's N");
    const auto index = parseWholeNumber(shard->substr(0, slash), 0, count - 1, "--shard's K");
    return PartNumber{index, count};
  }
  std::optional<std::uint64_t> count;
  if (shards) count = parseWholeNumber(*shards, 1, kMaxShards, "--shards");
  if (environment("SLURM_ARRAY_TASK_ID") != nullptr) {
    // Array ids need not start at 0 (--array=1-8): the part is the id's
    // place in the array. A step (--array=0-15:4) would leave parts out.
    if (const char* step = environment("SLURM_ARRAY_TASK_STEP");
        step != nullptr && std::string(step) != "1") {
      throw UsageError("a Slurm array with a step (SLURM_ARRAY_TASK_STEP=" + std::string(step) +
                       ") leaves parts out: use --array=0-N-1");
    }
    // With --array=1-8, task 3 has id 3 and first 1, so it takes part 2 of 8. Without
    // SLURM_ARRAY_TASK_MIN, ids count from 0.
    const std::uint64_t id = environmentNumber(environment, "SLURM_ARRAY_TASK_ID", kMaxShards);
    const std::uint64_t first = environment("SLURM_ARRAY_TASK_MIN") != nullptr
                                    ? environmentNumber(environment, "SLURM_ARRAY_TASK_MIN", kMaxShards)
                                    : 0;
    // A given --shards replaces SLURM_ARRAY_TASK_COUNT, which then need not be set.
    const std::uint64_t tasks =
        count ? *count : environmentNumber(environment, "SLURM_ARRAY_TASK_COUNT", kMaxShards);
    // id < first is tested first: the numbers are unsigned, so id - first would otherwise wrap to
    // a huge value.
    if (id < first || id - first >= tasks || tasks == 0) {
      throw UsageError("Slurm array task " + std::to_string(id) + " is not one of " +
                       std::to_string(tasks) + " tasks from " + std::to_string(first) +
                       ": use --array=0-N-1");
    }
    return PartNumber{id - first, tasks};
  }
  if (const char* index = environment("JOB_COMPLETION_INDEX")) {
    if (!count) {
      throw UsageError("JOB_COMPLETION_INDEX is set: give --shards N (the Job's completions)");
    }
    // Completion indexes start at 0, so the index is the part number as it stands.
    return PartNumber{parseWholeNumber(index, 0, *count - 1, "JOB_COMPLETION_INDEX"), *count};
  }
  if (count) {
    throw UsageError("--shards needs the part's number from JOB_COMPLETION_INDEX or "
                     "SLURM_ARRAY_TASK_ID; give --shard K/N instead");
  }
  return std::nullopt;
}

}  // namespace terragram::exporter
