/*
 * Holds the mascot figures as 20 rows of characters with a palette, and paints them as squares of
 * flat colour. mascot_sprite20 copies a figure into a PixelSprite, and draw_mascot turns its cells
 * into rectangles grouped by colour before it fills them. A character without a palette entry,
 * such as '.', is left unpainted, so the background shows through. An unknown kind is drawn as the
 * farmer, and normalized_mascot_kind gives the same fallback as a name.
 */
#include "quillmere_desktop/core/sprites.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quillmere_desktop/core/live_capsule.hpp"

namespace quillmere_desktop::core {

namespace {

struct Figure {
  std::string_view kind;
  // Characters are case-sensitive keys: 'R' and 'r' are two different colours.
  std::vector<std::pair<char, uint32_t>> palette;
  // The views point at string literals, so they stay valid for the whole run. Each row should have
  // 20 characters; a shorter one would leave the cells at its right end unpainted.
  std::array<std::string_view, 20> rows;
};

// The figures exactly as drawn, asymmetries included.
const Figure& figure(std::string_view kind) {
  // The figures are built on the first call and then kept, which is why a reference can be
  // returned.
  static const Figure kFarmer{
      "farmer",
      {{'O', 0x4A2A12}, {'H', 0xF8DA74}, {'S', 0xE2AF3C}, {'D', 0xBA801F}, {'R', 0xC84B24}, {'r', 0x993214},
       {'F', 0xF8CFA2}, {'f', 0xE5B282}, {'E', 0x2B180B}, {'W', 0xFFFFFF}, {'B', 0xF2998D}, {'K', 0xFFF5DE},
       {'U', 0x4176AD}, {'u', 0x2D5885}, {'L', 0x5F96CC}, {'G', 0xF9D562}, {'T', 0x5C3418}},
      {"....................", ".....OOOOOOOOOO.....", "....OHHHHHHHSSSO....", "...OHHSSSSSSSSSSO...",
       "...ORRRRRRRRRRRRO...", ".OODDDDDDDDDDDDDDOO.", "OSSSSSSSSSSSSSSSSSSO", ".OODDDDDDDDDDDDDDOO.",
       "...OFFFFFFFFFFFFO...", "...OFFEWFFFFEWFFO...", "...OFFEFFFFFFEFFO...", "...OFBFFFFFFFFBFO...",
       "....OfFFFrrFFFFO....", "....OOOKRRRRKOOO....", "...OKKOUrRRrUOKKO...", "...OKKOGLLLLGOKKO...",
       "....OOOUUUUUUOOO....", "....OuuUUUUUUuuO....", "....OTTO....OTTO....", ".....OO......OO....."}};
  static const Figure kShiba{
      "shiba",
      {{'O', 0x4E2910}, {'H', 0xF5B559}, {'D', 0xC67322}, {'R', 0xC94422}, {'r', 0x9F2E14}, {'E', 0x261409},
       {'W', 0xFFFFFF}, {'B', 0xF3988E}, {'G', 0xFAD04B}, {'M', 0xE59437}, {'P', 0xF7B8A2}, {'C', 0xFFF5DF},
       {'g', 0xFFF6C2}},
      {"....................", "...OO..........OO...", "..OMMO........OMMO..", "..OMPMO......OMPMO..",
       "..OMPMOOOOOOOOOMMO..", "..OMMMHHHHHHHHMMMO..", "..OMHHMMMMMMMMHHMO..", ".OMMMMMMMCCMMMMMMMO.",
       ".OMMMCEMMMMMMECMMMO.", ".OMMMCEWMMMMCEWMMMO.", ".OMMBCCCCCCCCCCCMMO.", ".OCCBCCCCEECCCCBCCO.",
       "..OCCCCCCOOCCCCCCO..", "...OCCCCCCCCCCCCO...", "...OORRRRRRRRRROO...", "..ORRRrrGGggrrRRRO..",
       "..OCORrrGGGGrrROCO..", "...OOORRRRRRRROOO...", "....OCCO....OCCO....", ".....OO......OO....."}};
  static const Figure kCat{
      "cat",
      {{'O', 0x171520}, {'S', 0x413D54}, {'D', 0x1E5625}, {'W', 0xFFFFFF}, {'B', 0xE07A8B}, {'K', 0x2B2838},
       {'L', 0x52AD52}, {'G', 0x2D7A36}, {'P', 0xF299A8}, {'Y', 0xFACC15}, {'y', 0xFEF08A}, {'A', 0xF8D254}},
      {"....................", "...OO..........OO...", "..OKKO........OKKO..", "..OKPKO......OKPKO..",
       "..OKPKOOOOOOOOOKKO..", "..OKKKSSSSSSSSKKKO..", "..OKSSKKKKKKKKSSKO..", ".OKKKKKKKKKKKKKKKKO.",
       ".OKKKYWKKKKKKYWKKKO.", ".OKKKyOKKKKKKyOKKKO.", ".OKKBKKKKPPKKKKBKKO.", ".OKKKKKKKOOKKKKKKKO.",
       "..OKKKKKKKKKKKKKKO..", "...OOOKKKKKKKKOOO...", "...OOGGLLLLLLGGOO...", "..OGGGDDGAAGDDGGGO..",
       "..OKOGDDGAAGDDGOKO..", "...OOOGGGGGGGGOOO...", "....OKKO....OKKO....", ".....OO......OO....."}};
  static const Figure kBot{
      "bot",
      {{'O', 0x263242}, {'H', 0x7E97B3}, {'D', 0x3D4F65}, {'E', 0xD99A2E}, {'W', 0xFFFFFF}, {'B', 0xF49A8E},
       {'G', 0x4ADE80}, {'M', 0x566D87}, {'C', 0x5EEAD4}, {'A', 0xFACC15}, {'a', 0xFEF08A}, {'V', 0x172333},
       {'v', 0x223349}},
      {"........OO..........", ".......OAaO.........", "........OO..........", "....OOOOOOOOOOOO....",
       "...OHHHHHHHHHHHHO...", "..OHMMMMMMMMMMMMHO..", "..OMOVVVVVVVVVVOMO..", ".OOMOVvVVVVVVvVOMOO.",
       ".OEOVVCCWVVCCWVVEO..", ".OEOVVCCVVVCCVVVEO..", ".OOMOVBVVVVVVBVMOO..", "..OMOVVVVvvVVVVOMO..",
       "..ODMMMMMMMMMMMMDO..", "...OODDDDDDDDDDOO...", "...OOMMHHHHHHMMOO...", "..OMMDMMGAAGMMDMDO..",
       "..OMMDMMGAGGMMDMDO..", "...OODDDDDDDDDDOO...", "....ODDO....ODDO....", ".....OO......OO....."}};
  if (kind == "shiba") return kShiba;
  if (kind == "cat") return kCat;
  if (kind == "bot") return kBot;
  return kFarmer;
}

}  // namespace

PixelSprite mascot_sprite20(std::string_view kind) {
  const Figure& f = figure(kind);
  PixelSprite s;
  // emplace keeps the first entry, so a character listed twice would keep its first colour.
  for (const auto& [c, rgb] : f.palette) s.palette.emplace(c, rgb);
  s.rows = f.rows;
  return s;
}

void draw_mascot(const UpCanvas& canvas, std::string_view kind, double px, double ox, double oy) {
  const PixelSprite sprite = mascot_sprite20(kind);
  // The squares of each colour are filled together: a frame of the pill
  // paints a figure 20 times a second.
  std::map<char, std::vector<Rect>> squares;
  // Row 0 is the top of the figure and y grows upwards, hence the 19 - r below. With px 2 and oy
  // 0, row 0 is placed at y 38 and row 19 at y 0, so (ox, oy) is the lower left corner.
  for (std::size_t r = 0; r < sprite.rows.size(); ++r) {
    const std::string_view row = sprite.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c)
      if (sprite.palette.contains(row[c]))
        squares[row[c]].push_back({ox + double(c) * px, oy + double(19 - r) * px, px, px});
  }
  // The save and restore pair keeps the antialias change from reaching what the caller draws next.
  canvas.save();
  // With antialiasing on, neighbouring squares could show faint seams when px or the origin is not
  // a whole number.
  canvas.set_antialias(false);
  // at() cannot fail here, because only characters found in the palette were put into squares.
  for (const auto& [ch, rects] : squares) canvas.fill_rects(rects, qm_color(sprite.palette.at(ch)));
  canvas.restore();
}

std::string normalized_mascot_kind(std::string_view kind) {
  // A kind added to figure() also has to be in kMascotKinds, or it is turned into "farmer" here.
  const bool known = std::find(kMascotKinds.begin(), kMascotKinds.end(), kind) != kMascotKinds.end();
  return std::string(known ? kind : std::string_view("farmer"));
}

}  // namespace quillmere_desktop::core
