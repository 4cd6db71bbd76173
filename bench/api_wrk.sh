#!/usr/bin/env bash
# Loopback HTTP load on the release engine with wrk over the 50,000-session
# store corpus (bench/store_corpus.hpp, built by store_bench): GET
# /api/session (one session with its first events page) and POST
# /api/recall with the strict profile and a new prompt per request, 16
# connections each. QM_BENCH_STORE names another store (the recall bench's,
# say). The store is copied first, so the shared file is never opened by
# the engine. Usage:
#   bench/api_wrk.sh [connections=16] [seconds=10]
set -euo pipefail
cd "$(dirname "$0")/.."
conns="${1:-16}"
secs="${2:-10}"
corpus="${QM_BENCH_STORE:-${TMPDIR:-/tmp}/qm-bench-store-v1.sqlite3}"
[ -f "$corpus" ] || { echo "build the store corpus first (run build/release/bench/store_bench)"; exit 1; }
. bench/wrk_engine.sh
start_engine "$(copy_corpus "$corpus")"

lua="$home/recall.lua"
cat >"$lua" <<'LUA'
-- Every request a new prompt: six to thirteen words drawn from the words of
-- both bench stores (a few common, most rare), a different sequence per
-- thread, so that the engine's cache of matches helps only as it would with
-- real prompts.
local words = {"sqlite", "migration", "lock", "timeout", "parser", "redirect", "login", "cache", "token",
  "upload", "retry", "worker", "deploy", "billing", "invoice", "schema", "index", "query", "render",
  "layout", "column", "header", "scroll", "modal", "button", "webhook", "queue", "cron", "backup",
  "restore", "数据库", "迁移", "登录", "页面", "跳转", "缓存", "上传", "重试", "部署", "账单", "索引",
  "查询", "布局", "滚动", "弹窗", "按钮", "队列", "备份", "恢复", "日志", "报错", "超时", "接口",
  "字段", "样式", "测试", "css", "sql", "prompt", "agent", "ci", "pipeline", "build", "flaky"}
wrk.headers["Content-Type"] = "application/json"
local stems = {"alpha", "bravo", "delta", "gamma", "kappa", "sigma", "omega", "zeta"}
local threads = 0
local state = 1
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads * 7919)
end
function init(args)
  state = seed or 1
end
local function rand(n)
  state = (state * 1103515245 + 12345) % 2147483648
  return state % n
end
function request()
  local n = 6 + rand(8)
  local parts = {}
  for i = 1, n do
    if rand(3) == 0 then
      parts[i] = stems[rand(#stems) + 1] .. tostring(rand(600))
    else
      parts[i] = words[rand(#words) + 1]
    end
  end
  local body = '{"query":"' .. table.concat(parts, " ") .. '","strict":true}'
  return wrk.format("POST", nil, nil, body)
end
LUA

echo "== GET /api/session (first events page), $conns connections, ${secs}s"
wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${secs}s" --latency -H "x-quillmere-token: $token" "$base/api/session?id=codex:bench-012345"
echo "== POST /api/recall strict, $conns connections, ${secs}s"
wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${secs}s" --latency -s "$lua" -H "x-quillmere-token: $token" "$base/api/recall"
