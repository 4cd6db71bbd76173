#include "core_store/tasks/session_facts.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/payload/raw.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/routines.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store::tasks {

nlohmann::ordered_json to_json(const WrittenFile& v) {
  nlohmann::ordered_json j;
  j["path"] = v.path;
  j["event_id"] = v.event_id;
  return j;
}

}  // namespace core_store::tasks

namespace core_store {

namespace ct = core_model::types;
namespace uc = core_model::unicode;
namespace tt = tasks::text;

namespace {

constexpr uint64_t kTurningEventScan = 200;
constexpr std::size_t kGoalClean = 180;
constexpr std::size_t kMaxSamples = 5;
constexpr int64_t kArtifactCalls = 40;
constexpr std::size_t kMaxArtifacts = 4;
constexpr std::size_t kArtifactNameMax = 48;
constexpr int64_t kWrittenScan = 400;
constexpr std::size_t kWrittenCalls = 40;

// A quotable user message: raw and cleaned text not noise; the cleaned text.
std::optional<std::string> quotable_user_text(const ct::EventCore& e) {
  if (e.kind != ct::EventKind::user || tt::is_noisy_quote(e.short_summary)) return std::nullopt;
  std::string cleaned = tt::clean_display_text(e.short_summary, kGoalClean);
  if (tt::is_noisy_quote(cleaned)) return std::nullopt;
  return cleaned;
}

// The file name an artifact piece names, or none.
std::optional<std::string> artifact_name(std::string_view piece) {
  if (piece.find('/') == std::string_view::npos && piece.find('.') == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kTrim = "\"'(),:";
  const auto b = piece.find_first_not_of(kTrim);
  if (b == std::string_view::npos) return std::nullopt;
  piece = piece.substr(b, piece.find_last_not_of(kTrim) - b + 1);
  while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
  const auto slash = piece.rfind('/');
  std::string_view name = slash == std::string_view::npos ? piece : piece.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!uc::is_valid_utf8(name) || name.find('.') == std::string_view::npos || name.size() > kArtifactNameMax)
    return std::nullopt;
  return std::string(name);
}

}  // namespace

StoreResult<std::vector<tasks::EvidenceEventSample>> Store::extract_session_turning_events(
    std::string_view session_id) {
  QM_ASSIGN_OR_RETURN(const auto events, get_session_events(session_id, std::nullopt, kTurningEventScan, 0));
  std::vector<tasks::EvidenceEventSample> samples;
  if (events.empty()) return samples;
  tasks::store::SessionKeySet taken;

  std::optional<std::size_t> goal;
  std::string goal_text;
  for (std::size_t i = 0; i < events.size() && !goal; ++i) {
    if (auto t = quotable_user_text(events[i]); t && !tt::is_pushback_text(*t)) {
      goal = i;
      goal_text = std::move(*t);
    }
  }
  if (!goal) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == ct::EventKind::user) {
        goal = i;
        goal_text = tt::clean_display_text(events[i].short_summary, kGoalClean);
        break;
      }
    }
  }
  if (goal) {
    tasks::store::push_turning_event_sample(taken, samples, events[*goal], "goal");
    std::optional<std::size_t> turn;
    for (int pass = 0; pass < 2 && !turn; ++pass) {
      for (std::size_t i = *goal + 1; i < events.size(); ++i) {
        auto t = quotable_user_text(events[i]);
        if (!t || tt::is_quote_echoing_goal(*t, goal_text)) continue;
        if (pass == 0 ? tt::is_pushback_text(*t) : uc::char_count(*t) >= 8) {
          turn = i;
          break;
        }
      }
    }
    if (turn) {
      for (std::size_t j = *turn; j > 0; --j) {
        const auto k = events[j - 1].kind;
        if (k == ct::EventKind::assistant || k == ct::EventKind::tool_call || k == ct::EventKind::error) {
          tasks::store::push_turning_event_sample(taken, samples, events[j - 1], "before_turn");
          break;
        }
      }
      tasks::store::push_turning_event_sample(taken, samples, events[*turn], "turning_point");
    }
  }
  for (const auto& e : events) {
    if (e.is_error || e.kind == ct::EventKind::error) {
      tasks::store::push_turning_event_sample(taken, samples, e, "error");
      break;
    }
  }
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if ((it->kind == ct::EventKind::user || it->kind == ct::EventKind::assistant) &&
        !tt::is_noisy_quote(it->short_summary)) {
      tasks::store::push_turning_event_sample(taken, samples, *it, "recovery");
      break;
    }
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& a, const auto& b) { return a.event_seq < b.event_seq; });
  if (samples.size() > kMaxSamples) samples.resize(kMaxSamples);
  return samples;
}

StoreResult<tasks::DeliverableAndArtifacts> Store::session_deliverable_and_artifacts(std::string_view session_id) {
  QM_ASSIGN_OR_RETURN(auto summary, last_clean_assistant_summary(session_id));
  tasks::DeliverableAndArtifacts out{summary ? std::move(*summary) : std::string(tasks::kNoDeliverable), {}};
  // One statement for every session of a report, prepared once.
  QM_ASSIGN_OR_RETURN(auto cached, conn_.cached("SELECT tool_name, short_summary FROM events_core "
                                                "WHERE session_id = ?1 AND kind = 'tool_call' ORDER BY seq DESC LIMIT ?2"));
  auto& st = *cached;
  QM_TRY(st.bind_all(session_id, kArtifactCalls));
  auto& names = out.second;
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    const std::string_view tool = st.column_type(0) == SQLITE_TEXT ? st.column_text(0) : std::string_view();
    if (!tt::is_write_tool(tool) || names.size() >= kMaxArtifacts) continue;
    const std::string summary_text(st.column_type(1) == SQLITE_TEXT ? st.column_text(1) : std::string_view());
    for (auto piece : uc::split_white_space(summary_text)) {
      if (names.size() >= kMaxArtifacts) break;
      auto name = artifact_name(piece);
      if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
    }
  }
  return out;
}

StoreResult<std::vector<tasks::WrittenFile>> Store::session_written_files(std::string_view session_id,
                                                                          std::size_t limit) {
  struct Call {
    std::string event_id;
    ct::PayloadPointer pointer;
  };
  std::vector<Call> calls;
  {
    QM_ASSIGN_OR_RETURN(
        auto st, conn_.prepare("SELECT e.event_id, COALESCE(e.tool_name, ''), e.short_summary, "
                               "CASE WHEN e.source_path = '' THEN s.source_path ELSE e.source_path END, "
                               "e.byte_offset, e.byte_len, e.external_ref "
                               "FROM events_core e JOIN sessions s ON s.session_id = e.session_id "
                               "WHERE e.session_id = ?1 AND e.kind = 'tool_call' ORDER BY e.seq DESC LIMIT ?2"));
    QM_TRY(st.bind_all(session_id, kWrittenScan));
    while (calls.size() < kWrittenCalls) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      const std::string_view tool = st.column_text(1), summary = st.column_text(2);
      const bool writes = tt::is_write_tool(tool) ||
                          (tool == "exec" && summary.find("apply_patch") != std::string_view::npos);
      if (!writes) continue;
      Call c;
      c.event_id = std::string(st.column_text(0));
      c.pointer.source_path = std::string(st.column_text(3));
      // Offsets and lengths come from agents' files: negative values read as 0.
      c.pointer.byte_offset = static_cast<uint64_t>(std::max<int64_t>(st.column_int64(4), 0));
      c.pointer.byte_len = static_cast<uint32_t>(std::clamp<int64_t>(st.column_int64(5), 0, UINT32_MAX));
      if (!st.column_is_null(6)) c.pointer.external_ref = std::string(st.column_text(6));
      calls.push_back(std::move(c));
    }
  }
  std::vector<tasks::WrittenFile> out;
  for (const auto& c : calls) {
    if (out.size() >= limit) break;
    // A payload that cannot be read (file gone, moved, not regular) only
    // drops this call.
    auto payload = payload::read_raw_payload(c.pointer);
    if (!payload) continue;
    for (auto& path : tt::written_file_paths(*payload)) {
      if (out.size() >= limit) break;
      const bool known = std::any_of(out.begin(), out.end(), [&](const auto& w) { return w.path == path; });
      if (!known) out.push_back(tasks::WrittenFile{std::move(path), c.event_id});
    }
  }
  return out;
}

}  // namespace core_store
