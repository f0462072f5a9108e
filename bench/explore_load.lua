-- wrk script for bench/explore_load.sh: random tile requests.
--   cold:   anywhere on the plane at zoom 16, so practically every tile is new
--   cached: one of 256 tiles at zoom 10 that the script has requested before
--   mixed:  each request cached or cold at random, half and half
local mode = "cold"

function init(args)
  mode = args[1] or "cold"
  -- Each wrk thread has its own Lua state: seed each one differently.
  math.randomseed(os.time() * 1000 + math.floor(os.clock() * 1e6) + tonumber(string.sub(tostring({}), 8), 16) % 100000)
end

function request()
  local path
  local cached = mode == "cached" or (mode == "mixed" and math.random() < 0.5)
  if cached then
    local i = math.random(0, 255)
    path = string.format("/tiles/1/log/10/%d/%d.png", i % 16 - 8, math.floor(i / 16) - 8)
  else
    path = string.format("/tiles/1/log/16/%d/%d.png",
                         math.random(-8388607, 8388607), math.random(-8388607, 8388607))
  end
  return wrk.format("GET", path)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d seconds=%.2f rate=%.1f p50_ms=%.2f p99_ms=%.2f errors=%d non2xx=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.timeout, e.status))
end
