// The playbook card store: scope keys, de-duplication per collection and
// scope, evidence, the full-text row, listing and review.
#include <gtest/gtest.h>

#include "core_store/db/playbooks.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using core_store::db::normalize_playbook_scope_key;
using core_store::db::scoped_playbook_content_hash;
using Action = Store::PlaybookReviewAction;

// A scope that isn't blank wins over the workstream. A bare workstream name gets the "workstream:"
// prefix, one that already carries a prefix is kept as it is, and blanks around either are
// trimmed.
TEST(PlaybookScope, NormalForm) {
  struct Case {
    std::optional<std::string_view> workstream, scope;
    const char* out;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"billing", std::nullopt, "workstream:billing"},
      {" project:x ", std::nullopt, "project:x"},
      {"billing", "  ", "workstream:billing"},
      {"billing", " shared:/w ", "shared:/w"},
      {"  ", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_playbook_scope_key(c.workstream, c.scope), c.out);

  ct::PlaybookBody body{"t", "w", "d", "a", "n"};
  // The hash covers the trimmed scope, a newline and the body's own hash, cut to 24 hex digits, so
  // the same text in two scopes gives two hashes.
  EXPECT_EQ(scoped_playbook_content_hash(body, " s "), ct::sha256_hex("s\n" + body.content_hash()).substr(0, 24));
}

class CardTest : public ::testing::Test {
 protected:
  // The order of these three members matters: the file path is built from the directory, and the
  // store is opened on that path.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // Cards made with the default title have identical text, so within one collection and scope they
  // count as the same lesson whatever their id. The given hash is a dummy, as the store works out
  // its own. "zebraword" stands in the last body field alone, which lets a search tell whether
  // that field was indexed.
  static ct::PlaybookCard card(const std::string& id, const std::string& title = "Pin column widths") {
    ct::PlaybookCard c;
    c.card_id = id;
    c.content_hash = "ignored";
    c.body = {title, "tables jump", "measure first", "guessing", "zebraword only"};
    c.evidence_count = 1;
    c.created_at_ms = 10;
    c.updated_at_ms = 10;
    return c;
  }
  // Returns the id the store reports, which is that of the existing card when the new one was
  // merged into it.
  std::string id_of(const ct::PlaybookCard& c, const std::vector<ct::PlaybookEvidence>& ev = {}) {
    auto r = store.upsert_playbook(c, ev);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  }
  // Reads through a second connection to the same file, so it sees only what the store has
  // committed.
  std::string q(const std::string& sql) {
    auto c = raw(file);
    return scalar(c, sql);
  }
};

TEST_F(CardTest, DeduplicatesPerCollectionAndScope) {
  ct::PlaybookCard a = card("a");
  a.workstream = "billing";
  EXPECT_EQ(id_of(a), "a");
  // Same text and workstream under a new id, which must lead back to the first card. The reuse
  // count and update time are taken over, but the archived status is not.
  ct::PlaybookCard again = card("a2");
  again.workstream = "billing";
  again.reuse_count = 5;
  again.updated_at_ms = 99;
  again.status = ct::CardStatus::archived;
  EXPECT_EQ(id_of(again), "a");  // same lesson: merged, status not lowered
  auto stored = store.get_playbook("a");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->reuse_count, 5);
  EXPECT_EQ((*stored)->updated_at_ms, 99);
  EXPECT_EQ((*stored)->status, ct::CardStatus::candidate);
  EXPECT_EQ((*stored)->scope_key, "workstream:billing");
  // The stored hash is the one computed from the body and the scope, not the "ignored" the card
  // came with.
  EXPECT_EQ((*stored)->content_hash, scoped_playbook_content_hash(a.body, "workstream:billing"));

  ct::PlaybookCard other_scope = card("b");
  other_scope.workstream = "search";
  EXPECT_EQ(id_of(other_scope), "b");
  ct::PlaybookCard other_collection = card("c");
  other_collection.workstream = "billing";
  // Same text and same scope as the first card; the collection alone is enough to keep them apart.
  other_collection.collection_id = "community";
  EXPECT_EQ(id_of(other_collection), "c");

  // Status only rises through writes.
  ct::PlaybookCard proven = card("p");
  proven.workstream = "billing";
  proven.status = ct::CardStatus::proven;
  // Merging also works upwards: the candidate "a" takes on the proven status of the incoming card.
  EXPECT_EQ(id_of(proven), "a");
  EXPECT_EQ(q("SELECT status FROM playbooks WHERE card_id = 'a'"), "proven");

  // A row from before scopes (plain hash) is still recognised and upgraded.
  auto c = raw(file);
  // Gives card "b" the hash of its text alone, without the scope. Writing the card again must find
  // it by that hash and replace it with the scoped one.
  exec(c, "UPDATE playbooks SET content_hash = '" + a.body.content_hash() + "' WHERE card_id = 'b'");
  EXPECT_EQ(id_of(other_scope), "b");
  EXPECT_EQ(q("SELECT content_hash FROM playbooks WHERE card_id = 'b'"),
            scoped_playbook_content_hash(a.body, "workstream:search"));

  // The scope is trimmed for the look-up as well, so the blanks around it make no difference.
  auto found = store.find_playbook_by_scoped_hash("local", " workstream:billing ", a.body);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->card_id, "a");
  // Archived cards drop out of the look-up; new content then makes a new card.
  ASSERT_TRUE(store.review_playbook("a", Action::archive, std::nullopt));
  EXPECT_FALSE(store.find_playbook_by_scoped_hash("local", "workstream:billing", a.body)->has_value());
  EXPECT_EQ(id_of(again), "a2");
}

TEST_F(CardTest, EvidenceSetsCountAndFullTextFollowsTheStoredRow) {
  ct::PlaybookCard a = card("a");
  a.evidence_count = 9;
  // The evidence names card "x" but is filed under the card being written. The fourth entry
  // repeats an event and is dropped, leaving three rows. The count on the card is the number of
  // different sessions, s1 and s2, so 2 replaces the 9 it claimed.
  std::vector<ct::PlaybookEvidence> ev{{"x", "s1", "e1", 1, "q"}, {"x", "s1", "e2", 2, ""}, {"x", "s2", "e3", 3, ""},
                                       {"x", "s2", "e3", 3, "dup"}};
  EXPECT_EQ(id_of(a, ev), "a");
  EXPECT_EQ(q("SELECT evidence_count FROM playbooks"), "2");
  EXPECT_EQ(q("SELECT count(*) FROM playbook_evidence WHERE card_id = 'a'"), "3");
  auto got = store.get_playbook_evidence("a");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].quote_excerpt, "q");
  EXPECT_EQ((*got)[0].event_seq, 1);

  ct::PlaybookCard lone = card("lone", "Another lesson");
  // With no evidence passed there is nothing to count, so the card's own number stands.
  lone.evidence_count = 4;
  id_of(lone);
  EXPECT_EQ(q("SELECT evidence_count FROM playbooks WHERE card_id = 'lone'"), "4");

  // The not-when words are never indexed.
  EXPECT_EQ(q("SELECT count(*) FROM playbooks_fts WHERE playbooks_fts MATCH 'zebraword'"), "0");
  EXPECT_EQ(q("SELECT card_id FROM playbooks_fts WHERE playbooks_fts MATCH 'widths'"), "a");

  // Same id written again with new text and another collection: the row
  // keeps its collection, and so must its full-text row.
  ct::PlaybookCard moved = card("a", "Freeze header heights");
  moved.collection_id = "community";
  EXPECT_EQ(id_of(moved), "a");
  EXPECT_EQ(q("SELECT collection_id FROM playbooks WHERE card_id = 'a'"), "local");
  // The row holds the words in lower case from the first four body fields, with the new title in
  // place of the old.
  EXPECT_EQ(q("SELECT collection_id || ':' || tokens FROM playbooks_fts WHERE card_id = 'a'"),
            "local:freeze header heights tables jump measure first guessing");

  // A card whose texts give no words has no full-text row.
  ct::PlaybookCard blank = card("blank", "");
  // A space, an exclamation mark and empty strings yield no words, and the one real word is in the
  // field that is left out of the index.
  blank.body = {"", " ", "!", "", "words"};
  id_of(blank);
  EXPECT_EQ(q("SELECT count(*) FROM playbooks_fts WHERE card_id = 'blank'"), "0");
}

TEST_F(CardTest, ListingOrderFiltersAndLimit) {
  struct Seed {
    const char* id;
    ct::CardStatus status;
    int64_t evidence, updated;
    const char* collection;
  } seeds[] = {
      {"cand-hi", ct::CardStatus::candidate, 5, 1, "local"}, {"cand-lo", ct::CardStatus::candidate, 1, 9, "local"},
      {"cand-new", ct::CardStatus::candidate, 1, 20, "local"}, {"conf", ct::CardStatus::confirmed, 1, 1, "local"},
      {"prov", ct::CardStatus::proven, 1, 1, "community"},    {"arch", ct::CardStatus::archived, 9, 1, "local"},
  };
  for (const auto& s : seeds) {
    // The id goes into the title so that the cards differ in text; otherwise those in the same
    // collection would be merged.
    ct::PlaybookCard c = card(s.id, std::string("Lesson ") + s.id);
    c.status = s.status;
    c.evidence_count = s.evidence;
    c.updated_at_ms = s.updated;
    c.collection_id = s.collection;
    id_of(c);
  }
  auto c = raw(file);
  // Written directly, to store a status that reads back as candidate; the listing must go by the
  // stored text to leave it out.
  exec(c, "UPDATE playbooks SET status = 'withdrawn' WHERE card_id = 'cand-lo'");
  auto ids = [](const std::vector<ct::PlaybookCard>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.card_id);
    return out;
  };
  // Proven comes first, then confirmed, then candidates. Among candidates more evidence beats a
  // later update: "cand-hi" has 5 against 1, though "cand-new" was updated at 20 and it at 1. An
  // empty collection list means all collections.
  EXPECT_EQ(ids(*store.list_playbooks({}, std::nullopt, 0)),
            (std::vector<std::string>{"prov", "conf", "cand-hi", "cand-new"}));
  EXPECT_EQ(ids(*store.list_playbooks({"local"}, std::nullopt, 2)), (std::vector<std::string>{"conf", "cand-hi"}));
  // A collection that doesn't exist adds nothing and is no error.
  EXPECT_EQ(ids(*store.list_playbooks({"community", "nowhere"}, std::nullopt, 0)), std::vector<std::string>{"prov"});
  // Archived cards appear only when that status is asked for by name.
  EXPECT_EQ(ids(*store.list_playbooks({}, ct::CardStatus::archived, 0)), std::vector<std::string>{"arch"});
  // Withdrawn reads as candidate but is never live.
  EXPECT_EQ(store.get_playbook("cand-lo")->value().status, ct::CardStatus::candidate);
}

TEST_F(CardTest, ReviewSetsStatusAndRecordsScore) {
  id_of(card("a"));
  struct Case {
    Action action;
    ct::CardStatus status;
    const char* score;
  } cases[] = {
      {Action::archive, ct::CardStatus::archived, "human_review:0.0"},
      {Action::confirm, ct::CardStatus::confirmed, "human_review:1.0"},
      {Action::prove, ct::CardStatus::proven, "human_proven:1.0"},
  };
  for (const auto& c : cases) {
    auto r = store.review_playbook("a", c.action, "why");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // The newest score is the one with the highest rowid, since each decision adds a row and the
    // earlier ones stay.
    EXPECT_EQ(q("SELECT name || ':' || value FROM scores WHERE target_type = 'playbook' ORDER BY rowid DESC LIMIT 1"),
              c.score);
  }
  EXPECT_EQ(q("SELECT count(*) FROM scores WHERE source = 'local_human' AND label IS NULL AND note = 'why'"), "3");
  auto missing = store.review_playbook("zzz", Action::confirm, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Record not found: zzz");
  // Still three: a decision on an unknown card fails without leaving a score behind.
  EXPECT_EQ(q("SELECT count(*) FROM scores"), "3");
}

}  // namespace
}  // namespace store_test
