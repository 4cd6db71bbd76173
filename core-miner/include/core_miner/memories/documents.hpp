// The documents memory consolidation keeps in the meta table: the automatic
// consolidation schedule and the index of a scope's consolidated memory with
// the sessions it was made from. Read with `provider::decode_answer` (the
// schedule with `decode_optional_answer`: null means automatic runs are off).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core_miner/provider/kind_names.hpp"
#include "core_model/fields.hpp"
#include "core_model/types.hpp"

namespace core_miner::memories {

struct Automatic {
  std::string task_id;
  provider::ProviderKind provider = provider::ProviderKind::OfflineHeuristic;
  int64_t next_ms = 0;
  bool failed = false;
};

// One session the memory was made from.
struct Pointer {
  std::string thread_id;
  std::string session_id;
  std::string date;
  std::string title;
  std::string summary;

  // The pointer of `session` with its rollout summary: the session's token,
  // its local end date (YYYY-MM-DD) and its goal through the memory
  // redaction, cut to 70 characters.
  static Pointer from_session(const core_model::types::SessionRecord& session, std::string summary);
};

struct Index {
  std::string memory_summary;
  std::map<std::string, std::string> revisions;  // session token to revision
  int64_t updated_at_ms = 0;
  std::optional<provider::ProviderKind> provider;
  std::vector<Pointer> sources;
};

constexpr auto record_table(core_model::fields::Tag<Automatic>) {
  namespace f = core_model::fields;
  using R = Automatic;
  return f::table("Automatic", false, f::field("task_id", &R::task_id), f::field("provider", &R::provider),
                  f::field("next_ms", &R::next_ms), f::field("failed", &R::failed));
}

constexpr auto record_table(core_model::fields::Tag<Pointer>) {
  namespace f = core_model::fields;
  using R = Pointer;
  return f::table("Pointer", false, f::field("thread_id", &R::thread_id), f::field("session_id", &R::session_id),
                  f::field("date", &R::date), f::field("title", &R::title), f::field("summary", &R::summary));
}

constexpr auto record_table(core_model::fields::Tag<Index>) {
  namespace f = core_model::fields;
  using R = Index;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("Index", false, f::field("memory_summary", &R::memory_summary),
                  f::field("revisions", &R::revisions), f::field("updated_at_ms", &R::updated_at_ms),
                  f::field("provider", &R::provider, kDefault), f::field("sources", &R::sources, kDefault));
}

}  // namespace core_miner::memories
