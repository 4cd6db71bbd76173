// Random text tables and the formatting helpers of the corpus writers.
#include "text.hpp"

#include <cstdio>

#include "core_model/calendar.hpp"

namespace ingest_corpus {
namespace {

// Builds the random text of the corpus by drawing entries from fixed tables and joining them until
// a byte target is reached. All randomness comes from the `Rng` the caller passes in, and the
// tables are constant, so nothing is shared between calls. Each draw advances that generator, so
// adding, removing or reordering draws or table entries changes the text a seed gives. The text
// comes back raw, with real newlines, tabs and quotes; `append_json` is the step that makes it fit
// inside a JSON string. Entries here must start with a lower-case ASCII letter, because `prose`
// capitalises the first byte by arithmetic.
constexpr const char* kWords[] = {
    "the",     "parser",   "config",   "handler", "request", "response", "cache",    "index",   "session",
    "token",   "stream",   "buffer",   "module",  "function", "return",  "value",    "error",   "timeout",
    "retry",   "database", "schema",   "query",   "migration", "test",   "fixture",  "build",   "release",
    "commit",  "branch",   "merge",    "deploy",  "service", "client",   "server",   "thread",  "lock",
    "queue",   "worker",   "payload",  "header",  "cookie",  "router",   "component", "render", "state",
    "reducer", "hook",     "effect",   "promise", "async",   "await",    "closure",  "iterator", "vector",
    "string",  "integer",  "pointer",  "struct",  "interface", "trait",  "generic",  "lifetime", "borrow",
    "and",     "with",     "into",     "from",    "because", "after",    "before",   "while",   "so",
    "we",      "should",   "now",      "then",    "check",   "update",   "refactor", "rename",  "remove",
    "add",     "fix",      "handle",   "ensure",  "avoid",   "keep",     "split",    "move",    "log",
};

// Entries carry no closing punctuation, since `prompt_text` and `prose` add the full-width comma
// or full stop themselves.
constexpr const char* kChinese[] = {
    "修复登录测试中的竞态问题", "重构解析模块", "把配置加载器改名", "补充单元测试", "检查数据库迁移",
    "优化查询性能",             "处理超时错误", "更新文档",         "添加缓存层",   "拆分这个函数",
    "日志里出现了空指针异常",   "构建失败了",   "请帮我看看为什么", "接口返回了500", "用户反馈页面很慢",
    "先跑一下测试",             "这个分支需要合并", "确认依赖版本",  "把重复代码提取出来", "增加错误处理",
    "数据格式不对",             "时间戳解析错误", "中文分词结果不准确", "内存占用太高", "并发写入时数据丢失",
    "我们需要兼容旧版本",       "请不要修改公共接口", "顺便清理一下警告", "这里的边界条件没有考虑", "回滚上一次提交",
};

constexpr const char* kTasks[] = {
    "Fix the flaky login test",
    "Refactor the config loader so it reads the environment first",
    "Add a --currency option to the CLI and update the README",
    "Why does the build fail on CI but not locally?",
    "Find all TODO and FIXME comments in the repo and summarise them",
    "Write unit tests for the invoice calculator",
    "Rename the `fetchUser` helper to `loadUser` everywhere",
    "The API returns 500 when the cart is empty, please investigate",
    "Make the sidebar collapsible and remember its state",
    "Profile the import job, it takes 40 seconds on a 10 MB file",
    "Upgrade the database driver and fix the deprecation warnings",
    "Explain what this regular expression does",
    "Add pagination to the /orders endpoint",
    "Set up a GitHub Actions workflow that runs the tests",
    "Migrate the settings table to the new schema",
    "Review my last commit for bugs",
};

// Some entries hold double quotes, so a command has to be escaped before it goes into JSON.
constexpr const char* kCommands[] = {
    "git status --short",
    "git log --oneline -5",
    "git diff HEAD~1 -- src/",
    "npm test -- --runInBand",
    "npm run build",
    "pytest -q tests/",
    "python -m pytest tests/test_calc.py -x",
    "cargo test --workspace",
    "go test ./...",
    "make -j8",
    "ls -la src/",
    "rg -n \"TODO|FIXME\" .",
    "grep -rn \"fetchUser\" src",
    "cat package.json",
    "sed -n '1,80p' src/index.ts",
    "find . -name '*.py' -not -path './.venv/*'",
    "docker compose up -d db",
    "node scripts/migrate.js --dry-run",
};

constexpr const char* kPaths[] = {
    "src/index.ts",       "src/config/loader.ts", "src/api/orders.ts",     "src/components/Sidebar.tsx",
    "invoice/calc.py",    "invoice/cli.py",       "tests/test_calc.py",    "tests/login.spec.ts",
    "README.md",          "package.json",         "Cargo.toml",            "src/lib.rs",
    "cmd/server/main.go", "internal/db/query.go", "docs/architecture.md",  "scripts/migrate.js",
    "src/utils/slug.js",  "src/store/cart.ts",    "migrations/0007_settings.sql", "Makefile",
};

// Lines are drawn independently, so neighbours here don't stay together in the output. The tabs,
// quotes, backslashes, non-ASCII characters and the empty line give the JSON escaping varied
// input.
constexpr const char* kCodeLines[] = {
    "import { readFile } from \"node:fs/promises\";",
    "export async function loadConfig(path: string): Promise<Config> {",
    "  const text = await readFile(path, \"utf8\");",
    "  if (!text.trim()) throw new Error(\"empty config\");",
    "  return JSON.parse(text) as Config;",
    "}",
    "def total(items, currency=\"EUR\"):",
    "    \"\"\"Sum the line items, rounding half up.\"\"\"",
    "    return round(sum(i.price * i.qty for i in items), 2)",
    "\tfor i := 0; i < len(rows); i++ {",
    "\t\tif err := rows[i].Scan(&id, &name); err != nil {",
    "\t\t\treturn nil, fmt.Errorf(\"scan: %w\", err)",
    "\t\t}",
    "\t}",
    "fn parse(line: &str) -> Result<Entry, ParseError> {",
    "    let mut parts = line.splitn(2, '\\t');",
    "    // 处理空行和注释",
    "# TODO: handle the empty cart case",
    "SELECT id, total FROM orders WHERE user_id = ? ORDER BY created_at DESC LIMIT 50;",
    "  <button className=\"toggle\" onClick={() => setOpen(!open)}>{open ? \"«\" : \"»\"}</button>",
    "",
};

constexpr const char* kLogLines[] = {
    "PASS  tests/slug.test.js (1.204 s)",
    "FAIL  tests/login.spec.ts",
    "  ✓ rounds half up (3 ms)",
    "  ✕ rejects an empty cart (12 ms)",
    "Compiling quillmere-demo v0.3.1 (/home/u/projects/demo)",
    "warning: unused variable: `tmp`",
    "   Finished dev [unoptimized + debuginfo] target(s) in 4.21s",
    "collected 42 items",
    "tests/test_calc.py ........F....                                       [100%]",
    "npm WARN deprecated request@2.88.2: request has been deprecated",
    "drwxr-xr-x  5 u u  4096 Dec 21 22:07 src",
    "-rw-r--r--  1 u u  1841 Dec 21 22:07 package.json",
    "src/api/orders.ts:41:    // TODO: paginate",
    "[info] listening on http://127.0.0.1:8080",
    "ok  \texample.com/demo/internal/db\t0.412s",
    "测试通过: 41, 失败: 1",
};

// Entries may span several lines. The first is two adjacent literals that the compiler joins, so a
// comma between them would split it into two broken entries.
constexpr const char* kErrors[] = {
    "Traceback (most recent call last):\n  File \"invoice/calc.py\", line 12, in total\n    return round(sum(i.price "
    "* i.qty for i in items), 2)\nTypeError: unsupported operand type(s) for *: 'NoneType' and 'int'",
    "src/api/orders.ts(41,7): error TS2339: Property 'items' does not exist on type 'Cart'.",
    "error[E0502]: cannot borrow `rows` as mutable because it is also borrowed as immutable\n  --> src/lib.rs:88:9",
    "Error: connect ECONNREFUSED 127.0.0.1:5432\n    at TCPConnectWrapper.afterConnect [as oncomplete] (node:net:1607:16)",
    "Exit code 1\nmake: *** [Makefile:12: test] Error 1",
    "panic: runtime error: index out of range [3] with length 3\n\ngoroutine 1 [running]:\nmain.main()\n\t/home/u/cmd/server/main.go:27 +0x1d",
    "命令执行失败：权限不足 (Permission denied)",
};

}  // namespace

// Appends `s` as a quoted JSON string and leaves what `out` already holds in place. Bytes from
// 0x20 up, apart from the quote and backslash, are copied unchanged, so UTF-8 text stays readable
// and is not validated.
void append_json(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The loop variable must be unsigned: where plain char is signed, UTF-8 bytes from 0x80 up would
  // be negative, pass the `c < 0x20` test and index `kHex` out of range.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Splits `ms` into whole days for the calendar and a remainder for the clock. `ms` must not be
// negative, as division and remainder truncate toward zero. A remainder of 3,661,001 prints as
// 01:01:01.001.
std::string iso_time(int64_t ms) {
  const int64_t rem = ms % 86'400'000;
  const auto date = core_model::calendar::civil_from_days(ms / 86'400'000);
  const int64_t y = date.year, m = date.month, d = date.day;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3'600'000),
                static_cast<long long>(rem / 60'000 % 60), static_cast<long long>(rem / 1000 % 60),
                static_cast<long long>(rem % 1000));
  return buf;
}

// Takes one draw per digit; `n` must not be negative, since it is cast to an unsigned length.
std::string hex(Rng& rng, int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(n), '0');
  for (auto& c : s) c = kHex[rng.below(16)];
  return s;
}

// Groups of 8, 4, 4, 4 and 12 digits make 36 characters with the dashes. Every digit is random,
// including those where a standard UUID stores its version and variant.
std::string uuid(Rng& rng) {
  return hex(rng, 8) + "-" + hex(rng, 4) + "-" + hex(rng, 4) + "-" + hex(rng, 4) + "-" + hex(rng, 12);
}

std::string prompt_text(Rng& rng) {
  std::string s;
  // About three prompts in ten are Chinese, made of two separate picks that can turn out the same.
  if (rng.chance(0.3)) {
    s = rng.pick(kChinese);
    s += "，";
    s += rng.pick(kChinese);
    s += "。";
  } else {
    s = rng.pick(kTasks);
    s += ".";
  }
  // The prose and the fenced error are decided independently, so a prompt can have both, either or
  // neither.
  if (rng.chance(0.35)) {
    s += "\n\n";
    s += prose(rng, rng.between(80, 600));
  }
  if (rng.chance(0.1)) {
    s += "\n\n```\n";
    s += error_output(rng);
    s += "\n```";
  }
  return s;
}

// `bytes` is a lower bound: the size is tested only between sentences, so the last one is finished
// and the result usually runs over. Zero gives an empty string.
std::string prose(Rng& rng, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 64);
  // True at the start of the text and after a paragraph break, where the next word must not get a
  // leading space.
  bool start = true;
  while (s.size() < bytes) {
    if (rng.chance(0.08)) {
      if (!start) s += ' ';
      s += rng.pick(kChinese);
      s += rng.chance(0.5) ? "。" : "，";
      start = false;
      // Skips the paragraph-break roll below, so a break follows only an English sentence.
      continue;
    }
    const std::size_t n = rng.between(5, 16);
    for (std::size_t i = 0; i < n; ++i) {
      if (!start) s += ' ';
      std::string w = rng.pick(kWords);
      // Changes the copy in `w`, not the table: 't' - 'a' + 'A' is 'T'.
      if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      s += w;
      start = false;
    }
    s += rng.chance(0.1) ? ":\n- " : ".";
    if (rng.chance(0.15)) {
      s += "\n\n";
      start = true;
    }
  }
  return s;
}

std::string command_line(Rng& rng) { return rng.pick(kCommands); }

std::string file_path(Rng& rng) { return rng.pick(kPaths); }

// Numbers the lines from 1 with a tab after each number. Whole lines are added until `bytes` is
// reached, so no UTF-8 character is cut; even an empty pick adds a number, tab and newline, which
// keeps the loop moving.
std::string code(Rng& rng, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 128);
  std::size_t line = 1;
  while (s.size() < bytes) {
    s += std::to_string(line++);
    s += '\t';
    s += rng.pick(kCodeLines);
    s += '\n';
  }
  return s;
}

// Same whole-line rule as `code`, without the numbers: the result is empty for zero and otherwise
// ends in a newline.
std::string command_output(Rng& rng, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 128);
  while (s.size() < bytes) {
    s += rng.pick(kLogLines);
    s += '\n';
  }
  return s;
}

std::string error_output(Rng& rng) { return rng.pick(kErrors); }

// One draw picks the size band and a second the size within it, giving many small outputs and a
// few huge ones. For example, u = 0.95 falls in the 6000 to 40000 band, which gets 9% of outputs.
// With even draws the mean is about 4,600 bytes, and the top 1% supplies roughly a quarter of the
// volume.
std::size_t output_size(Rng& rng) {
  const double u = rng.unit();
  if (u < 0.55) return rng.between(40, 600);
  if (u < 0.90) return rng.between(600, 6000);
  if (u < 0.99) return rng.between(6000, 40000);
  return rng.between(40000, 200000);
}

}  // namespace ingest_corpus
