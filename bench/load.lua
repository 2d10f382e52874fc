-- Signed-in traffic of bench/load (wrk): list pages, item reads, downloads,
-- the used capacity, the drive list and a few renames, on drive 1 of
-- bench/drive-fill.mjs. Every reply is checked: a JSON reply must end in
-- "status":1 (a paged list: then its "total"), a download must be the file. The data comes from
--   node bench/drive-fill.mjs lua-data DIR
-- and wrk's thread count given as the script's arguments:
--   wrk -t4 ... -s bench/load.lua URL -- data.lua 4
local threads = {}

function setup(thread)
  thread:set("index", #threads)
  table.insert(threads, thread)
end

local function json_request(path, body)
  return wrk.format("POST", path, {
    ["Authorization"] = data.auth, ["Content-Type"] = "application/json",
  }, body)
end

local function get_request(path)
  return wrk.format("GET", path, { ["Authorization"] = data.auth })
end

function init(args)
  data = dofile(args[1])
  count = tonumber(args[2])
  failed = 0
  renamed = 0
  sent = 0
  -- This thread's share of the files to rename, so that no two threads ever
  -- rename one file; each goes back and forth between two names.
  mine = {}
  for i, r in ipairs(data.renames) do
    if (i - 1) % count == index then
      table.insert(mine, { id = r.id, names = { r.name, "renamed-" .. r.name }, at = 1 })
    end
  end
  next_rename = 1
  math.randomseed(os.time() + index * 7919)
end

function request()
  sent = sent + 1
  local roll = math.random(1000)
  if roll <= 2 and #mine > 0 then
    local f = mine[next_rename]
    next_rename = next_rename % #mine + 1
    f.at = 3 - f.at
    renamed = renamed + 1
    return json_request("/api/file/rename",
      string.format('{"driveid":"1","fileid":"%s","name":"%s"}', f.id, f.names[f.at]))
  elseif roll <= 550 then
    return json_request("/api/file/list",
      string.format('{"driveid":"1","p_file_id":"%s","page":%d,"limit":50}', data.folder, math.random(data.pages)))
  elseif roll <= 800 then
    return json_request("/api/file/get",
      string.format('{"driveid":"1","file_id":"%s"}', data.items[math.random(#data.items)]))
  elseif roll <= 900 then
    local f = data.downloads[math.random(#data.downloads)]
    return get_request("/d/file/" .. f.id .. "/" .. f.name)
  elseif roll <= 950 then
    return get_request("/api/file/getusedcapacity?driveid=1")
  else
    return get_request("/api/file/getdrivelist")
  end
end

function response(status, headers, body)
  if status ~= 200 then
    failed = failed + 1
  elseif body:sub(1, 1) == "{" then
    -- a paged list ends in its count ("total") after the status
    if body:sub(-11) ~= '"status":1}' and not body:find('"status":1,"total":%d+}$') then failed = failed + 1 end
  elseif #body ~= data.download_bytes or body:sub(1, #data.download_head) ~= data.download_head then
    failed = failed + 1
  end
end

function done(s, latency, requests)
  local bad, renames = 0, 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("failed")
    renames = renames + t:get("renamed")
  end
  local e = s.errors
  io.write(string.format("LOAD %d %d %d %d %d %d %d %d\n", s.requests, s.duration,
    e.connect + e.read + e.write + e.timeout, e.status, bad, renames,
    latency:percentile(50), latency:percentile(99)))
end
