/*
 * Holds constant tables of four biomes and twelve species and copies their rows into public
 * structs, assembling links, the plate path and the full scientific name on the way. Around them
 * sit helpers that settle a time or weather id, write default text for a specimen, test whether a
 * text names a species, hash text and print numbers. The tables are never modified and no other
 * state is kept, so the functions can be called in any order.
 */
#include "core_miner/fieldguide_seed/catalog.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core_model/unicode.hpp"

namespace core_miner::fieldguide_seed {

namespace {

namespace unicode = core_model::unicode;

// Rows hold views of string literals, which lets the tables be compile-time constants; meta_of and
// seed_of make the owning copies handed to callers.
struct BiomeRow {
  std::string_view id, name, task_kind;
};

// The first row doubles as the fallback in biome_meta, so reordering the table changes what an
// unknown key yields.
constexpr std::array<BiomeRow, 4> kBiomes = {{
    {"meadow", "向阳花坡", "UI / 样式 / 视觉"},
    {"timber", "松林木桩", "脚本 / Git / 运维"},
    {"canopy", "山谷枝头", "写作 / 播客 / 调研"},
    {"creek", "暮色溪畔", "深夜排错 / 长会话"},
}};

// Rows are filled by position, so a new or moved column must be changed in every row. The biome
// column must match an id in kBiomes, as biome_meta would quietly answer with the first biome
// otherwise. Each biome has three species, with rarities 1, 2 and 3. The table's size is explicit:
// a surplus row fails to compile, but a missing one leaves an empty species at the end.
struct SpeciesRow {
  std::string_view key, no, biome;
  uint8_t rarity;
  std::string_view active_a, active_b;
  std::string_view zh_name, canonical_name, authority;
  uint64_t gbif_key;
  std::string_view class_key, class_zh, order_zh, family_zh, measure_label, measure_unit;
  double lo, hi;
  std::string_view seed_hint, plate_pos;
  double plate_zoom;
  std::string_view illustrators, book, book_search;
};

// The authority column is what follows the binomial in `scientific_name`.
// The plates are historical book plates; `book_search` names the book in
// the Biodiversity Heritage Library search that finds the scanned volume.
constexpr std::array<SpeciesRow, 12> kSpecies = {{
    {"ladybug", "No.001", "meadow", 1, "afternoon", "dawn", "眼斑瓢虫", "Anatis ocellata", "(Linnaeus, 1758)",
     5749359, "Insecta", "昆虫纲", "鞘翅目", "瓢虫科", "体长", "mm", 7.4, 9.8, "鞘翅带彩环眼斑，喜栖花坡松枝清蚜",
     "42% 48%", 1.0, "John Curtis", "British Entomology, Vol. 2, Pl. 208 (1828)", "British+Entomology+Curtis"},
    {"butterfly", "No.002", "meadow", 2, "afternoon", "dawn", "金凤蝶", "Papilio machaon", "Linnaeus, 1758", 8225376,
     "Insecta", "昆虫纲", "鳞翅目", "凤蝶科", "翼展", "mm", 64, 86, "金黄黑脉尾突，借风滑翔、无风稳歇", "52% 48%", 1.0,
     "William Lewin", "The Papilios of Great Britain, Pl. 34 (1794)", "Papilios+of+Great+Britain+Lewin"},
    {"longtailtit", "No.003", "meadow", 3, "dawn", "dusk", "银喉长尾山雀", "Aegithalos caudatus", "(Linnaeus, 1758)",
     2495000, "Aves", "鸟纲", "雀形目", "长尾山雀科", "体长", "cm", 13, 15.6, "雪白圆球小肥啾，拖细长尾羽清晨结伴掠枝",
     "46% 50%", 1.0, "John Gould", "Birds of Europe (1869)", "Birds+of+Europe"},
    {"stagbeetle", "No.004", "timber", 1, "dusk", "night", "鹿角锹甲", "Lucanus cervus", "(Linnaeus, 1758)", 5743122,
     "Insecta", "昆虫纲", "鞘翅目", "锹甲科", "体长", "mm", 42, 76, "栗红鹿角大颚，暮色守着老橡木桩", "64% 52%", 1.55,
     "John Curtis", "British Beetles, Plate IX Fig. 77 (1863)", "British+Beetles+Janson"},
    {"woodpecker", "No.005", "timber", 2, "dawn", "afternoon", "大斑啄木鸟", "Dendrocopos major", "(Linnaeus, 1758)",
     2477968, "Aves", "鸟纲", "鴷形目", "啄木鸟科", "体长", "cm", 21.5, 25.8, "黑白羽红尾，喜叩树干、每季爱另凿新洞",
     "50% 34%", 1.0, "John Gould, William Hart", "The Birds of Asia, Vol. 6", "Birds+of+Asia+Gould"},
    {"hoopoe", "No.006", "timber", 3, "dawn", "afternoon", "戴胜", "Upupa epops", "Linnaeus, 1758", 2498415, "Aves",
     "鸟纲", "犀鸟目", "戴胜科", "体长", "cm", 25.5, 30.2, "黑尖扇形冠遇警即开，细弯喙探草根隐患", "60% 48%", 1.18,
     "John Gould, Henry Constantine Richter", "The Birds of Asia, Pl. 66", "Birds+of+Asia+Gould"},
    {"sparrow", "No.007", "canopy", 1, "dawn", "afternoon", "树麻雀", "Passer montanus", "(Linnaeus, 1758)", 5231198,
     "Aves", "鸟纲", "雀形目", "雀科", "体长", "cm", 12.8, 14.9, "栗顶白颊黑点，分批衔谷归仓不贪多", "48% 44%", 1.0,
     "Johann Friedrich Naumann", "Naturgeschichte der Vögel Deutschlands, Taf. 116 (1824)",
     "Naturgeschichte+der+Vogel+Deutschlands+Naumann"},
    {"magpie", "No.008", "canopy", 2, "dawn", "dusk", "红嘴蓝鹊", "Urocissa erythroryncha", "(Boddaert, 1783)",
     6100962, "Aves", "鸟纲", "雀形目", "鸦科", "体长", "cm", 56, 68, "朱喙紫蓝长尾，机敏健谈善学百鸟叫声", "52% 28%",
     1.0, "John Gould, Elizabeth Gould", "Birds from the Himalaya Mountains, Tab. XLI (1832)",
     "Century+of+Birds+Himalaya+Mountains"},
    {"oriole", "No.009", "canopy", 3, "dawn", "afternoon", "金黄鹂", "Oriolus oriolus", "(Linnaeus, 1758)", 2488949,
     "Aves", "鸟纲", "雀形目", "黄鹂科", "体长", "cm", 22, 25.5, "明艳金黄黑翼，声如清笛藏于浓荫枝头", "56% 44%", 1.0,
     "John Gerrard Keulemans", "Birds of Europe (1873)", "History+of+the+Birds+of+Europe+Dresser"},
    {"kingfisher", "No.010", "creek", 1, "dawn", "dusk", "普通翠鸟", "Alcedo atthis", "(Linnaeus, 1758)", 2475532,
     "Aves", "鸟纲", "佛法僧目", "翠鸟科", "体长", "cm", 15.5, 17.8, "金属蓝绿背栗胸，伏苇校准折射一击必中", "52% 45%",
     1.0, "John Gould, Henry Constantine Richter", "The Birds of Asia, Vol. 1, Pl. 53", "Birds+of+Asia+Gould"},
    {"firefly", "No.011", "creek", 2, "dusk", "night", "大萤火虫", "Lampyris noctiluca", "(Linnaeus, 1758)", 5744295,
     "Insecta", "昆虫纲", "鞘翅目", "萤科", "体长", "mm", 11.5, 18.2, "夏夜溪畔冷荧光，雄虫反复低空盘旋寻光", "50% 42%",
     1.0, "John Curtis", "British Entomology, Pl. 698 (1838)", "British+Entomology+Curtis"},
    {"littleowl", "No.012", "creek", 3, "night", "dusk", "纵纹腹小鸮", "Athene noctua", "(Scopoli, 1769)", 2497266,
     "Aves", "鸟纲", "鸮形目", "鸱鸮科", "体长", "cm", 20.5, 24, "扁圆脑袋配亮黄圆眼，深夜紧盯一切异常", "52% 45%", 1.0,
     "John Gould, Edward Lear", "The Birds of Europe (1837)", "Birds+of+Europe+Gould"},
}};

SpeciesSeed seed_of(const SpeciesRow& r) {
  SpeciesSeed s;
  s.key = r.key;
  s.no = r.no;
  s.biome = r.biome;
  s.rarity = r.rarity;
  s.active_at = {std::string(r.active_a), std::string(r.active_b)};
  s.zh_name = r.zh_name;
  s.canonical_name = r.canonical_name;
  // The authority column brings its own parentheses where it has them, giving "Anatis ocellata
  // (Linnaeus, 1758)" but "Papilio machaon Linnaeus, 1758".
  s.scientific_name = fmt::format("{} {}", r.canonical_name, r.authority);
  s.gbif_key = r.gbif_key;
  s.gbif_url = fmt::format("https://www.gbif.org/species/{}", r.gbif_key);
  s.class_key = r.class_key;
  s.class_zh = r.class_zh;
  s.order_zh = r.order_zh;
  s.family_zh = r.family_zh;
  s.measure_label = r.measure_label;
  s.measure_unit = r.measure_unit;
  s.measure_range = {r.lo, r.hi};
  s.seed_hint = r.seed_hint;
  // The image name is derived from the key, so renaming a species key also requires renaming its
  // plate file.
  s.plate_local = fmt::format("/assets/fieldguide/{}-plate.jpg", r.key);
  s.plate_pos = r.plate_pos;
  s.plate_zoom = r.plate_zoom;
  s.plate_book = fmt::format("{} · {}", r.illustrators, r.book);
  // The search text is inserted without escaping, so the table must hold it ready for a URL, with
  // plus signs for spaces.
  s.plate_source_url = fmt::format("https://www.biodiversitylibrary.org/search?searchTerm={}", r.book_search);
  return s;
}

BiomeMeta meta_of(const BiomeRow& r) { return {std::string(r.id), std::string(r.name), std::string(r.task_kind)}; }

// The hint's first clause, up to the first full-width comma.
std::string_view short_hint(std::string_view hint) {
  // The comma takes several bytes in UTF-8, but find returns the offset of its first, so the cut
  // falls between characters. For the ladybug this leaves "鞘翅带彩环眼斑". The result views the caller's
  // hint and must not outlive it.
  const auto comma = hint.find("，");
  return comma == std::string_view::npos ? hint : hint.substr(0, comma);
}

}  // namespace

std::vector<BiomeMeta> biome_catalog() {
  std::vector<BiomeMeta> out;
  for (const auto& r : kBiomes) out.push_back(meta_of(r));
  return out;
}

BiomeMeta biome_meta(std::string_view key) {
  for (const auto& r : kBiomes)
    if (r.id == key) return meta_of(r);
  // An unknown key yields the first biome, whereas get_species_seed reports an unknown species as
  // nullopt.
  return meta_of(kBiomes[0]);
}

std::vector<SpeciesSeed> species_catalog() {
  std::vector<SpeciesSeed> out;
  out.reserve(kSpecies.size());
  for (const auto& r : kSpecies) out.push_back(seed_of(r));
  return out;
}

std::optional<SpeciesSeed> get_species_seed(std::string_view key) {
  for (const auto& r : kSpecies)
    if (r.key == key) return seed_of(r);
  return std::nullopt;
}

std::string normalize_time_id(std::optional<std::string_view> requested, uint32_t local_hour) {
  if (requested) {
    // Only surrounding space is forgiven; the rest must equal an id exactly, and a request that
    // matches none is ignored in favour of the hour.
    const std::string_view t = unicode::trim(*requested);
    for (std::string_view id : kTimeIds)
      if (t == id) return std::string(id);
  }
  if (local_hour >= 5 && local_hour <= 10) return "dawn";
  if (local_hour >= 11 && local_hour <= 16) return "afternoon";
  if (local_hour >= 17 && local_hour <= 20) return "dusk";
  // Covers hours 21 to 23 and 0 to 4, and also a value outside the 24-hour range.
  return "night";
}

std::string normalize_weather_id(std::optional<std::string_view> requested, uint64_t n) {
  if (requested) {
    const std::string_view t = unicode::trim(*requested);
    for (std::string_view id : kWeatherIds)
      if (t == id) return std::string(id);
  }
  // Only the first three ids are drawn this way: n = 7 picks index 1. An id placed after them
  // could be reached only by request, and the list must keep at least three entries.
  return std::string(kWeatherIds[n % 3]);
}

SpecimenFlavorOutput default_specimen_flavor(std::string_view task_title, std::string_view biome_name,
                                             const SpeciesSeed& s, double size) {
  SpecimenFlavorOutput out;
  // The bio uses the whole hint, the caption below only its first clause. For a ladybug of size
  // 8.5 the measurement reads "体长 8.5 mm"; the size is printed as given, without comparing it with
  // the species' range.
  out.species_bio = fmt::format("{}（{}{}），{}。本次在「{}」观测到个体{} {} {}。", s.zh_name, s.order_zh, s.family_zh,
                                s.seed_hint, biome_name, s.measure_label, shortest_decimal(size), s.measure_unit);
  out.encounter_caption = fmt::format("在「{}」记录了{}，{}。", task_title, s.zh_name, short_hint(s.seed_hint));
  return out;
}

bool mentions_species(std::string_view text, const SpeciesSeed& species) {
  // The Chinese name has no letter case and is matched as it stands. The Latin name is lowered on
  // both sides, so "PAPILIO MACHAON" matches, but the genus "Papilio" alone does not.
  if (text.find(species.zh_name) != std::string_view::npos) return true;
  return unicode::ascii_lower(text).find(unicode::ascii_lower(species.canonical_name)) != std::string::npos;
}

uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Bytes are read as unsigned, since a signed char would sign-extend those from 0x80 up, as in
  // UTF-8 Chinese, and change the hash. FNV-1a needs the XOR before the multiplication, which
  // wraps modulo 2^64. Empty text returns the starting value.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string shortest_decimal(double value) {
  // NaN is the only value unequal to itself, which is what the inner test relies on.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Fixed notation without a precision is the shortest form that reads back.
  char buf[400];
  // Gives "64" for 64.0 and "15.6" for 15.6, with no trailing zeros. The longest fixed form of a
  // double in shortest digits, a tiny value with over 300 leading zeros, still fits the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : fmt::format("{}", value);
}

nlohmann::ordered_json to_json(const BiomeMeta& b) {
  nlohmann::ordered_json j;
  j["id"] = b.id;
  j["name"] = b.name;
  j["task_kind"] = b.task_kind;
  return j;
}

// ordered_json keeps insertion order, where plain nlohmann::json sorts its keys, so the order of
// these assignments is the order of the output.
nlohmann::ordered_json to_json(const SpeciesSeed& s) {
  nlohmann::ordered_json j;
  j["key"] = s.key;
  j["no"] = s.no;
  j["biome"] = s.biome;
  j["rarity"] = s.rarity;
  j["active_at"] = s.active_at;
  j["zh_name"] = s.zh_name;
  j["canonical_name"] = s.canonical_name;
  j["scientific_name"] = s.scientific_name;
  j["gbif_key"] = s.gbif_key;
  j["gbif_url"] = s.gbif_url;
  j["class_key"] = s.class_key;
  j["class_zh"] = s.class_zh;
  j["order_zh"] = s.order_zh;
  j["family_zh"] = s.family_zh;
  j["measure_label"] = s.measure_label;
  j["measure_unit"] = s.measure_unit;
  // Two numbers in braces become a JSON array, low bound first, such as [7.4, 9.8] for the
  // ladybug.
  j["measure_range"] = {s.measure_range.first, s.measure_range.second};
  j["seed_hint"] = s.seed_hint;
  j["plate_local"] = s.plate_local;
  j["plate_pos"] = s.plate_pos;
  j["plate_zoom"] = s.plate_zoom;
  j["plate_book"] = s.plate_book;
  j["plate_source_url"] = s.plate_source_url;
  return j;
}

}  // namespace core_miner::fieldguide_seed
