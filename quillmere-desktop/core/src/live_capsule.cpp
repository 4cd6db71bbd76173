/*
 * Boils a list of session rows down to one short capsule: a tone, a text, the agents involved and,
 * when something waits, lead lines. Rows are split into waiting, working and just done, and the
 * first group that isn't empty in that order decides the tone. Input order matters, because the
 * front row of the group supplies the details.
 */
#include "quillmere_desktop/core/live_capsule.hpp"

#include <algorithm>

namespace quillmere_desktop::core {

namespace {

// Keeps first-seen order and drops repeated ids.
void add_agents(std::vector<std::string>& out, const std::vector<const LiveSessionDTO*>& rows) {
  for (const auto* r : rows)
    if (std::find(out.begin(), out.end(), r->agent_id) == out.end()) out.push_back(r->agent_id);
}

std::string n(std::size_t v) { return std::to_string(v); }

}  // namespace

LiveCapsule live_capsule(const std::vector<LiveSessionDTO>& rows, int64_t now) {
  // These point into rows, so they are good only while that vector is unchanged.
  std::vector<const LiveSessionDTO*> waiting, working, done;
  for (const auto& r : rows) {
    if (r.status == "needs_input") waiting.push_back(&r);
    else if (r.status == "working") working.push_back(&r);
    else if (r.status == "done" && r.unread && r.status_since_ms > now - LiveSnapshotDTO::kRecentMs) done.push_back(&r);
  }
  LiveCapsule c;
  add_agents(c.agents, waiting);
  // Agents that have just finished are listed only when none is working.
  add_agents(c.agents, working.empty() ? done : working);

  if (!waiting.empty()) {
    const LiveSessionDTO& first = *waiting.front();
    c.tone = LiveCapsule::Tone::waiting;
    if (waiting.size() == 1) {
      const int64_t waited = now - first.status_since_ms;
      c.text = waited < 60'000 ? std::string("在等你") : live_span("等你", waited);
      c.lead_agent_label = first.agent_label + " 等你";
    } else {
      c.text = n(waiting.size()) + " 个等你";
      c.lead_agent_label = *c.text;
    }
    // Two waiting and three working give "2 个等你 · 3 工作中"; the shorter text field leaves the
    // working count out.
    if (!working.empty()) *c.lead_agent_label += " · " + n(working.size()) + " 工作中";
    c.lead_title = first.headline();
    c.lead_subtitle = live_activity(first);
    return c;
  }
  if (!working.empty()) {
    const LiveSessionDTO& first = *working.front();
    c.tone = LiveCapsule::Tone::working;
    if (!done.empty()) {
      c.text = n(working.size()) + " 个工作中 · " + n(done.size()) + " 刚完成";
    } else if (working.size() >= 2) {
      c.text = n(working.size()) + " 个工作中";
    } else if (!first.turn_started_ms || *first.turn_started_ms <= 0) {
      c.text = "工作中";
    } else {
      const int64_t ran = now - *first.turn_started_ms;
      c.text = ran < 60'000 ? std::string("刚开始") : live_span("已跑", ran);
    }
    return c;
  }
  if (!done.empty()) {
    // A finished turn is timed up to its last update, not to now, so the figure doesn't grow while
    // it is shown.
    const LiveSessionDTO& first = *done.front();
    c.tone = LiveCapsule::Tone::done;
    if (done.size() > 1) {
      c.text = n(done.size()) + " 个刚完成";
    } else if (first.turn_started_ms && *first.turn_started_ms > 0 &&
               first.updated_at_ms - *first.turn_started_ms > 0) {
      c.text = "刚完成 · " + live_span("用时", first.updated_at_ms - *first.turn_started_ms);
    } else {
      c.text = "刚完成";
    }
    return c;
  }
  return LiveCapsule{};
}

// Minutes are cut, not rounded, and zero minutes are left out after hours: 3,900,000 ms gives 1 小时
// 5 分钟, and 7,200,000 ms gives just 2 小时.
std::string live_span(std::string_view prefix, int64_t ms) {
  std::string out(prefix);
  if (ms < 60'000) return out + "不到 1 分钟";
  if (ms < 3'600'000) return out + " " + std::to_string(ms / 60'000) + " 分钟";
  out += " " + std::to_string(ms / 3'600'000) + " 小时";
  if (const int64_t minutes = (ms / 60'000) % 60; minutes != 0) out += " " + std::to_string(minutes) + " 分钟";
  return out;
}

std::string live_activity(const LiveSessionDTO& s) {
  std::string out = s.summary.empty() ? std::string("需要你处理") : s.summary;
  if (s.current_tool && !s.current_tool->empty()) out += " · " + *s.current_tool;
  return out;
}

// Takes 0xRRGGBB and ignores higher bits; 0xFFF9EA becomes about 1.0, 0.976, 0.918.
Color qm_color(uint32_t rgb, double alpha) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha};
}

}  // namespace quillmere_desktop::core
