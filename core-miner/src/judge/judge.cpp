/*
 * Asks a provider to grade recorded sessions and ties its JSON answer back to them. judge_sessions
 * reads digests from the store, cuts them into chunks and runs judge_batch for each chunk on its
 * own thread. A batch sends the text of judge_prompt with the schema of judge_schema, and its
 * result returns through a mutex-guarded queue to the calling thread, which alone runs hydrate and
 * fills the outcome. A failed chunk adds an error text and leaves the verdicts of the others in
 * place.
 */
#include "core_miner/judge/judge.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core_miner/miner/steps.hpp"
#include "core_miner/provider/scratch.hpp"
#include "core_model/json.hpp"
#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/text.hpp"

namespace core_miner::judge {

namespace cj = core_model::json;
namespace unicode = core_model::unicode;
using miner::MineError;
using miner::MineResult;
using provider::ProviderKind;

namespace {

constexpr std::string_view kLabel = "判收成";

// Each entry becomes one prompt line; neighbouring literals with no comma between them join into
// one entry. The field names and status words must agree with judge_schema, label_of and the keys
// written by digest_json.
constexpr std::string_view kPromptLines[] = {
    "你在帮一个人回看他和 AI 编程助手（Agent）的会话。他已经记不清每个会话在干什么，请你替他判断每个会话做得怎么样。",
    "",
    "每个会话给了：他说的几句关键的话（开场、纠偏、打断、插话、收口、最后一句，每句有编号）、Agent "
    "最后说的话、他一共说了几句（said）、纠偏次数（corrections）、打断次数（interrupts）、时长（minutes）。",
    "",
    "要判断的是这个会话里，他这次要的事做得怎么样，不是整个项目有没有做完：项目以后还要接着做，不影响这个会话算 done。",
    "",
    "对每个会话给出：",
    "- status：",
    "  - done：他这次要的做好了：他说了好、可以、谢谢，或者满意地接着提下一件事；或者 Agent 交付了，他没有再表示不满；",
    "  - ongoing：会话停在半路，他这次要的还没做完：比如 Agent 卡住了、还在等他确认，或者他说先这样、回头再弄；",
    "  - failed：他反复说不对、不好，最后没解决就结束了，或者放弃了；",
    "  - unclear：只在材料确实不够时用，比如看不到 Agent 做了什么。",
    "- detour：只对 done 有意义，中途被他纠偏或打断过、走了弯路才做成，填 true。",
    "- score：0 到 100，他这次要的做成了多少、做得多好。他最后一句是不满或纠正、之后没再表态的，还没确认做好，score 不超过 60。",
    "- reason：一句话说为什么，20 个字以内，写给他本人看：称呼他用「你」，称呼 AI 编程助手用「Agent」，用平实的中文，"
    "不用术语。计数说「句」，会话就说「会话」，不要用「轮」「场」「追问」「消息」「返工」这些词。",
    "- cite：最能支撑你判断的那一句他说的话的编号（比如 S3.2）；没有合适的填空字符串。",
    "",
    "只根据给出的材料判断，不要猜。每个会话输出一条，s 填会话编号。只返回 "
    "JSON：{\"verdicts\":[{\"s\":\"S1\",\"status\":\"done\",\"detour\":false,\"score\":80,\"reason\":\"……\",\"cite\":\"S1.3\"}]}",
    "",
    "会话：",
};
// Catches a lost or added comma, which would silently merge or split prompt lines.
static_assert(std::size(kPromptLines) == 20);

// The label of a trimmed status; `detour` matters only for "done".
std::string_view label_of(std::string_view status, bool detour) {
  if (status == "done") return detour ? "recovered" : "smooth";
  if (status == "failed") return "failed";
  if (status == "ongoing") return "ongoing";
  // "unclear" lands here, and so does a status outside the schema's list, so an odd word does not
  // reject the verdict.
  return "unknown";
}

// The two "key" values are what the answer must echo: hydrate matches `s` against short_id and
// `cite` against a step's reference.
cj::Json digest_json(const JudgeDigest& d) {
  cj::Json j = cj::Json::object();
  j["key"] = d.short_id;
  j["agent"] = core_model::redact::redact_text(d.agent_id).redacted;
  j["folder"] = core_model::redact::redact_text(d.folder_name).redacted;
  j["said"] = d.messages;
  j["corrections"] = d.corrections;
  j["interrupts"] = d.interrupts;
  j["minutes"] = d.active_minutes;
  cj::Json lines = cj::Json::array();
  for (const auto& step : d.steps) {
    cj::Json line = cj::Json::object();
    line["key"] = step.reference;
    line["kind"] = step.label;
    line["text"] = step.quote;
    lines.push_back(std::move(line));
  }
  j["lines"] = std::move(lines);
  j["agent_last"] = d.last_line;
  return j;
}

}  // namespace

std::string judge_prompt(std::span<const JudgeDigest> digests) {
  std::string array;
  try {
    cj::Json all = cj::Json::array();
    for (const auto& d : digests) all.push_back(digest_json(d));
    array = cj::dump_compact(all);
  } catch (const std::exception&) {
    // The array is dumped as a whole, so an exception over one digest leaves an empty list for all
    // of them.
    array = "[]";
  }
  std::string prompt;
  for (std::string_view line : kPromptLines) {
    prompt += line;
    prompt += '\n';
  }
  prompt += array;
  return prompt;
}

// Every field is required and extra ones are refused at both levels. The 0 to 100 range of the
// score is not expressed here; hydrate enforces it.
nlohmann::json judge_schema() {
  using J = nlohmann::json;
  J string_type = {{"type", "string"}};
  J verdict = J::object();
  verdict["type"] = "object";
  verdict["additionalProperties"] = false;
  verdict["required"] = J::array({"s", "status", "detour", "score", "reason", "cite"});
  verdict["properties"] = {
      {"s", string_type},
      {"status", {{"type", "string"}, {"enum", J::array({"done", "ongoing", "failed", "unclear"})}}},
      {"detour", {{"type", "boolean"}}},
      {"score", {{"type", "integer"}}},
      {"reason", string_type},
      {"cite", string_type},
  };
  J top = J::object();
  top["type"] = "object";
  top["additionalProperties"] = false;
  top["required"] = J::array({"verdicts"});
  top["properties"] = {{"verdicts", {{"type", "array"}, {"items", std::move(verdict)}}}};
  return top;
}

// Fails only when the answer can't be decoded. Single verdicts that match nothing are dropped, a
// session the answer leaves out gets no verdict, and the order is that of the answer.
std::expected<std::vector<AiVerdict>, provider::DecodeError> hydrate(std::span<const JudgeDigest> digests,
                                                                     std::string_view answer) {
  auto raw = provider::decode_answer<RawOutput>(provider::extract_json_object(answer));
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<AiVerdict> out;
  std::unordered_set<std::string> seen;
  for (const RawVerdict& v : raw->verdicts) {
    const std::string_view key = unicode::trim(v.s);
    auto digest = std::find_if(digests.begin(), digests.end(), [&](const JudgeDigest& d) { return d.short_id == key; });
    // The first verdict for a session wins. With digests S1 and S2 and an answer listing S1, S1,
    // S9, the second S1 fails the insert and S9 is not found, so one verdict remains.
    if (digest == digests.end() || !seen.insert(digest->short_id).second) continue;
    AiVerdict verdict;
    verdict.session_id = digest->session_id;
    verdict.label = std::string(label_of(unicode::trim(v.status), v.detour));
    const std::string_view cite = unicode::trim(v.cite);
    // Only this session's own steps are searched, so a citation of another session's line leaves
    // the quote and event unset. The quote comes from the stored step, not from the model's
    // wording.
    auto line = std::find_if(digest->steps.begin(), digest->steps.end(),
                             [&](const core_store::tasks::JudgeStep& s) { return s.reference == cite; });
    if (line != digest->steps.end()) {
      verdict.quote = line->quote;
      verdict.event_id = line->event_id.value_or("");
    }
    // An out-of-range score is pulled to the nearest bound: 130 becomes 100 and -5 becomes 0.
    verdict.score = std::clamp<int64_t>(v.score, 0, 100);
    verdict.reason = core_store::tasks::text::clamp_chars(unicode::trim(v.reason), kReasonChars);
    out.push_back(std::move(verdict));
  }
  return out;
}

// Hands the chunk back with the answer, because hydrate needs the same digests to resolve the
// keys. A provider error is passed on as it is; other failures are wrapped as one, so the caller
// handles a single error type.
BatchResult judge_batch(const miner::MineContext& ctx, std::vector<JudgeDigest> chunk, ProviderKind kind) {
  // Must be built before the chunk is moved into the result.
  const std::string prompt = judge_prompt(chunk);
  auto answer = miner::call_provider(ctx, kind, prompt, judge_schema(), /*fast=*/true, kLabel);
  BatchResult out{std::move(chunk), provider::ProviderAnswer{}};
  if (answer) {
    out.answer = std::move(*answer);
  } else if (const auto* p = answer.error().provider()) {
    out.answer = std::unexpected(*p);
  } else {
    out.answer = std::unexpected(provider::ProviderError::cli(answer.error().message()));
  }
  return out;
}

MineResult<JudgeOutcome> judge_sessions(const miner::MineContext& ctx, std::span<const std::string> session_ids,
                                        ProviderKind kind) {
  // Ids beyond the first kMaxSessions are left out without an error.
  const std::vector<std::string> kept(session_ids.begin(),
                                      session_ids.begin() + std::min(session_ids.size(), kMaxSessions));
  std::vector<JudgeDigest> digests;
  {
    // No connection is held while the provider works.
    QM_ASSIGN_OR_RETURN(core_store::Store store, miner::open_store(ctx));
    QM_ASSIGN_OR_RETURN(digests, store.judge_digests(kept));
  }
  JudgeOutcome outcome;
  outcome.provider = kind;
  std::vector<std::vector<JudgeDigest>> chunks;
  // With 7 digests and a chunk size of 3 the starts are 0, 3 and 6; min stops the last chunk at 7,
  // so it holds one digest.
  for (std::size_t i = 0; i < digests.size(); i += kChunkSize)
    chunks.emplace_back(digests.begin() + i, digests.begin() + std::min(digests.size(), i + kChunkSize));
  if (!chunks.empty()) QM_TRY(miner::check_live(ctx, kLabel));

  // Every chunk at once, each on its own thread; results are taken as they
  // arrive. A chunk whose thread ended without a result counts as failed.
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::optional<BatchResult>> finished;
  auto deliver = [&](std::optional<BatchResult> r) {
    std::lock_guard lock(mu);
    finished.push_back(std::move(r));
    arrived.notify_one();
  };
  // Declared after the mutex, the queue and `deliver`, so it is destroyed first: the jthreads join
  // while everything they refer to still exists.
  std::vector<std::jthread> tasks;
  for (auto& chunk : chunks) {
    try {
      // The chunk moves into the thread, leaving an emptied vector behind; after this only
      // chunks.size() may be relied on.
      tasks.emplace_back([&ctx, &deliver, kind, chunk = std::move(chunk)]() mutable {
        std::optional<BatchResult> r;
        try {
          r = judge_batch(ctx, std::move(chunk), kind);
        } catch (...) {
          // An exception that left the thread function would terminate the process, so it becomes
          // an empty result.
          r.reset();
        }
        deliver(std::move(r));
      });
    } catch (const std::exception&) {
      // Stands in for a thread that could not start. The loop below expects one delivery per chunk
      // and would otherwise wait forever.
      deliver(std::nullopt);
    }
  }
  for (std::size_t n = 0; n < chunks.size(); ++n) {
    std::optional<BatchResult> r;
    {
      // The lock covers only taking one result, so decoding it doesn't hold up threads that are
      // delivering.
      std::unique_lock lock(mu);
      arrived.wait(lock, [&] { return !finished.empty(); });
      r = std::move(finished.front());
      finished.pop_front();
    }
    if (!r) {
      outcome.errors.emplace_back(kChunkInterrupted);
    } else if (!r->answer) {
      outcome.errors.push_back(r->answer.error().message());
    } else if (auto verdicts = hydrate(r->chunk, r->answer->text); !verdicts) {
      outcome.errors.push_back(std::string(kBadAnswer) + verdicts.error().display());
    } else {
      std::move(verdicts->begin(), verdicts->end(), std::back_inserter(outcome.verdicts));
    }
  }
  tasks.clear();  // joins

  // Fails only when nothing was gained. If one chunk of three fails, the outcome still succeeds
  // and carries that error beside the verdicts.
  if (outcome.verdicts.empty() && !outcome.errors.empty()) {
    std::string joined;
    for (const auto& e : outcome.errors) {
      if (!joined.empty()) joined += "；";
      joined += e;
    }
    return std::unexpected(MineError(provider::ProviderError::bad_output(std::move(joined))));
  }
  outcome.model = provider::fast_model_label(kind);
  return outcome;
}

}  // namespace core_miner::judge
